"""Twisted's FTP server as Debian packages it (python3-twisted), for the fixture.

  python3 twistedftp.py ADDRESS HOME USER PASSWORD

Serves HOME to USER / PASSWORD on ADDRESS, port 21, with the library's defaults. Its manners are
its own and are why the suite runs it: after PASV it reads no further command until the data
connection it offered arrives (after 10 s it answers "550 Requested action not taken: internal
server error" before the held command's reply), and it takes a data connection that our side
half-closes as a transfer's end (LIST then answers 503, RETR 426 with no data).
The only change: data ports listen on ADDRESS alone, not on every interface.
"""
import sys

from twisted.cred.checkers import InMemoryUsernamePasswordDatabaseDontUse
from twisted.cred.portal import Portal
from twisted.internet import reactor
from twisted.protocols import ftp
from twisted.python.filepath import FilePath


class Realm(ftp.BaseFTPRealm):
    def __init__(self, home):
        super().__init__(home)
        self.home = FilePath(home)

    def getHomeDirectory(self, avatarId):
        return self.home


class Protocol(ftp.FTP):
    def getDTPPort(self, factory):
        return reactor.listenTCP(0, factory, interface=self.transport.getHost().host)


def main():
    address, home, user, password = sys.argv[1:5]
    checker = InMemoryUsernamePasswordDatabaseDontUse()
    checker.addUser(user, password)  # as the protocol hands them over, decoded
    factory = ftp.FTPFactory(Portal(Realm(home), [checker]))
    factory.protocol = Protocol
    factory.allowAnonymous = False
    reactor.listenTCP(21, factory, interface=address)
    reactor.run()


if __name__ == "__main__":
    main()
