#!/usr/bin/env python3
"""The hotel's web server for the update test, one connection at a time.

QEMU's user network starts it for each connection the guest opens to the server's address
(guestfwd), with the connection as its standard input and output; it serves FOLDER's files.
"""

import http.server
import os
import socket
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        # Standard error is the guest's connection too.
        with open(os.path.join(LOG_FOLDER, "server.log"), "a") as f:
            f.write("%s\n" % (format % args))


class Server:
    """What the handler asks of its server."""


if __name__ == "__main__":
    folder = sys.argv[1]
    LOG_FOLDER = os.path.dirname(os.path.abspath(folder))
    sys.stderr = open(os.devnull, "w")
    connection = socket.socket(fileno=0)
    # The guest's address in QEMU's private user network, only a name for the handler's log.
    Handler(connection, ("10.0.2.15", 0), Server(), directory=folder)
    connection.close()
