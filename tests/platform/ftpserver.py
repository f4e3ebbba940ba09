# A loopback FTP server for the tests: serves ROOT to the user krv, prints
# the port it listens on, and stops by itself after LIFETIME seconds. With
# RATE, downloads trickle at that many bytes a second.
import logging
import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer

config_logging(level=logging.WARNING)
root, lifetime = sys.argv[1], float(sys.argv[2])
rate = int(sys.argv[3]) if len(sys.argv) > 3 else 0
authorizer = DummyAuthorizer()
authorizer.add_user("krv", "brunostpai", root, perm="elr")
FTPHandler.authorizer = authorizer
if rate:
    ThrottledDTPHandler.write_limit = rate
    FTPHandler.dtp_handler = ThrottledDTPHandler
server = FTPServer(("127.0.0.1", 0), FTPHandler)
print(server.socket.getsockname()[1], flush=True)
threading.Timer(lifetime, lambda: os._exit(0)).start()
server.serve_forever()
