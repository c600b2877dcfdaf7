#!/usr/bin/env python3
"""corvent-bench accept-loop peer: a plain asyncio server on 127.0.0.1 with a listen backlog of
15, one request per connection, answering every request with the kiosk's empty 200 and closing.

    python3 accept_loop.py PORT
"""
import asyncio
import sys

ANSWER = (b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n"
          b"Server: Corvent/1.0\r\n\r\n")


async def serve(reader, writer):
    try:
        await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        writer.write(ANSWER)
        await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
            ConnectionError):
        pass
    finally:
        writer.close()


async def main(port):
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=15, reuse_address=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
