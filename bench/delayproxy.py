#!/usr/bin/python3
"""A distant FTP server on loopback: a TCP proxy that delays every byte by the same time each way.

  delayproxy.py --listen 127.0.0.29 --server 127.0.0.9 --delay 0.025

Control connections to LISTEN:21 go to SERVER:21. The server's passive replies (227 and 229) are
rewritten to name a listener of the proxy's own, which takes one data connection and forwards it,
with the same delay, to the port the server named. Plain FTP only: a TLS control connection cannot
be read. Runs until it is terminated.
"""
import argparse
import asyncio
import re

PASV = re.compile(rb"^227 .*?(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)")
EPSV = re.compile(rb"^229 .*\(\|\|\|(\d+)\|\)")


class Delayed:
    """One direction of a connection: what is read is written `delay` seconds later, in order."""

    def __init__(self, reader, writer, delay):
        self.reader, self.writer, self.delay = reader, writer, delay
        self.queue = asyncio.Queue()

    async def run(self, rewrite=None):
        sender = asyncio.create_task(self._send())
        loop = asyncio.get_running_loop()
        try:
            while True:
                data = await self.reader.read(1 << 16)
                if not data:
                    break
                if rewrite is not None:
                    data = await rewrite(data)
                self.queue.put_nowait((loop.time() + self.delay, data))
        except (ConnectionError, OSError):
            pass
        self.queue.put_nowait((loop.time() + self.delay, None))
        await sender

    async def _send(self):
        loop = asyncio.get_running_loop()
        while True:
            due, data = await self.queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                if data is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.writer.write(data)
                await self.writer.drain()
            except (ConnectionError, OSError):
                return


async def join(client, server, delay, rewrite=None):
    """Both directions of a proxied connection, closed when both have ended."""
    (client_reader, client_writer), (server_reader, server_writer) = client, server
    await asyncio.gather(Delayed(client_reader, server_writer, delay).run(),
                         Delayed(server_reader, client_writer, delay).run(rewrite))
    for writer in (client_writer, server_writer):
        writer.close()


class Proxy:
    def __init__(self, listen, server, delay):
        self.listen, self.server, self.delay = listen, server, delay
        # The tasks of data connections, held until they end: asyncio keeps only a weak reference
        # to a task, and a data listener is closed (and let go) once it has its connection, so a
        # transfer's task could be collected half-way and its connection dropped without its data.
        self.transfers = set()

    async def data_listener(self, port):
        """A listener for one data connection, forwarded to the server's passive PORT."""
        accepted = asyncio.get_running_loop().create_future()

        async def on_connect(reader, writer):
            if accepted.done():
                writer.close()
                return
            accepted.set_result(None)
            listener.close()
            task = asyncio.current_task()
            self.transfers.add(task)
            try:
                try:
                    upstream = await asyncio.open_connection(self.server, port)
                except OSError:
                    writer.close()
                    return
                await join((reader, writer), upstream, self.delay)
            finally:
                self.transfers.discard(task)

        listener = await asyncio.start_server(on_connect, self.listen, 0)
        return listener.sockets[0].getsockname()[1]

    async def control(self, reader, writer):
        try:
            upstream = await asyncio.open_connection(self.server, 21)
        except OSError:
            writer.close()
            return
        pending = bytearray()

        async def rewrite(data):
            # Whole lines only: a reply may come in pieces.
            pending.extend(data)
            out = bytearray()
            while b"\n" in pending:
                end = pending.index(b"\n") + 1
                line = bytes(pending[:end])
                del pending[:end]
                out.extend(await self.rewrite_line(line))
            return bytes(out)

        await join((reader, writer), upstream, self.delay, rewrite)

    async def rewrite_line(self, line):
        match = PASV.match(line)
        if match:
            server_port = int(match.group(5)) * 256 + int(match.group(6))
            port = await self.data_listener(server_port)
            address = self.listen.replace(".", ",")
            return b"227 Entering Passive Mode (%s,%d,%d).\r\n" % (address.encode(), port >> 8, port & 255)
        match = EPSV.match(line)
        if match:
            port = await self.data_listener(int(match.group(1)))
            return b"229 Entering Extended Passive Mode (|||%d|).\r\n" % port
        return line


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--delay", type=float, default=0.025, help="seconds each way")
    args = parser.parse_args()
    proxy = Proxy(args.listen, args.server, args.delay)
    listener = await asyncio.start_server(proxy.control, args.listen, 21)
    async with listener:
        await listener.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
