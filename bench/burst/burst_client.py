#!/usr/bin/env python3
"""A burst of room-card clients, as a script or a busy page opens them: COUNT connections to
127.0.0.1:PORT opened at once from one asyncio loop, each sending GET /ROOMCARD, reading to the
end and giving up after LIMIT seconds. Prints one line:

    BURST answered A unanswered U last_answer_s T

    python3 burst_client.py PORT COUNT LIMIT
"""
import asyncio
import resource
import sys
import time

REQUEST = b"GET /ROOMCARD HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


async def client(port, start):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(REQUEST)
        await writer.drain()
        answer = await reader.read()
    finally:
        writer.close()
    if not answer.startswith(b"HTTP/1.1 200 "):
        raise ConnectionError("no answer")
    return time.monotonic() - start


FAILURES = {}


async def bounded(port, start, limit):
    try:
        return await asyncio.wait_for(client(port, start), limit)
    except (OSError, asyncio.TimeoutError) as failure:
        kind = type(failure).__name__
        FAILURES[kind] = FAILURES.get(kind, 0) + 1
        return None


async def main(port, count, limit):
    start = time.monotonic()
    times = await asyncio.gather(*(bounded(port, start, limit) for _ in range(count)))
    answered = [t for t in times if t is not None]
    last = max(answered) if answered else 0.0
    print(f"BURST answered {len(answered)} unanswered {count - len(answered)} "
          f"last_answer_s {last:.3f}", flush=True)
    if FAILURES:
        print("failures: " + ", ".join(f"{k} {v}" for k, v in sorted(FAILURES.items())),
              file=sys.stderr)


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    count = int(sys.argv[2])
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))
    asyncio.run(main(int(sys.argv[1]), count, float(sys.argv[3])))
