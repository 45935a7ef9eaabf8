#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Loopback TCP proxy that adds a network's round-trip time, for the benchmarks.

    rtt-proxy.py LISTEN_PORT TARGET_PORT RTT_MS [--rate BYTES_PER_SECOND] [--reset-after BYTES]

Listens on 127.0.0.1:LISTEN_PORT and relays each connection to 127.0.0.1:TARGET_PORT. Every chunk, in
either direction, leaves half the round trip after it was read, in its direction's order. Chunks are not
serialised behind each other's delay: a chunk read at t leaves at t + RTT/2 whatever came before it, so
there is no bandwidth limit, only the latency (and a window, below).

--rate: one link of that many bytes per second in each direction, shared by every connection: a chunk
read at t goes onto the link once the chunks read before it (of any connection) have gone, takes
size / rate to cross it, and arrives half a round trip after that. The window of a connection is then
twice the link's bandwidth-delay product (at least 256 KiB), as a router's buffer holds a sender back.

--reset-after: once, the connection whose answers (target to client) bring the total of all
connections' answers past BYTES is reset (TCP RST to the client) right after the byte at that count,
as a broken network cuts a download. Later connections pass untouched.

--report FILE: at the end, the bytes that went each way through the proxy, as "asked N" and
"answered N" lines (answered: target to client, TLS included).

Connection set-up: the client's connect is accepted at once (a loopback accept cannot be held back), so
the handshake's round trip is charged to its first bytes instead. On a real network the SYN reaches the
server after RTT/2 and the client's connect returns after a full RTT; here the connection to the target
is opened RTT/2 after the accept, and bytes the client writes are taken as written no earlier than one
RTT after its connect, so its first bytes reach the target 1.5 RTT after the connect, as they would
after a real TCP handshake. TLS handshakes pay their own round trips on top, as the bytes go through.

Each direction holds at most WINDOW bytes in flight (read, not yet delivered); past that the source is
not read until the target side catches up, as a TCP window would hold a sender back. At the window of
16 MiB that bounds one connection to 16 MiB per RTT/2, far beyond what the benchmarks ask.

Ends on SIGTERM or SIGINT, dropping every connection. Standard library only.
"""
import argparse
import asyncio
import collections
import fcntl
import resource
import signal
import socket
import struct
import termios

WINDOW = 16 * 1024 * 1024
EOF = object()  # the end of a direction, delivered in order like a chunk
RESET = object()  # --reset-after's cut, delivered in order like a chunk
# epoll rounds a poll's timeout up to a whole millisecond, so a timer set for the due time fires up to
# 1 ms late. Timers are set this much early and take every chunk due within this much of now, so a
# chunk leaves within about half a millisecond of its due time rather than up to a millisecond after.
EARLY = 0.0005


class Direction:
    """One direction of a relayed connection: a queue of (due time, chunk), emptied into `sink` in order."""

    def __init__(self, relay, delay, source_side, link, window, answers=False):
        self.relay = relay
        self.loop = relay.loop
        self.delay = delay
        self.link = link  # the shared link of this direction, or None
        self.window = window
        self.answers = answers  # target to client: the bytes --reset-after counts
        self.source_side = source_side  # the side read for this direction
        self.sink = None  # the transport written to, once there is one
        self.queue = collections.deque()
        self.in_flight = 0
        self.timer = None
        self.ended = False  # EOF delivered

    def push(self, chunk, due):
        if chunk is not EOF:
            self.relay.proxy.count(self.answers, len(chunk))
        reset = False
        if self.answers and chunk is not EOF and self.relay.proxy.reset_left is not None:
            left = self.relay.proxy.reset_left
            if len(chunk) >= left:
                chunk, reset = chunk[:left], True
                self.relay.proxy.reset_left = None
            else:
                self.relay.proxy.reset_left = left - len(chunk)
        if self.link is not None and chunk is not EOF:
            due = self.link.cross(len(chunk), due - self.delay) + self.delay
        if self.delay == 0 and not self.queue and self.sink is not None and self.link is None:
            self.deliver(chunk)
            if reset:
                self.relay.reset()
            return
        self.queue.append((due, chunk))
        self.in_flight += 0 if chunk is EOF else len(chunk)
        if reset:
            self.queue.append((due, RESET))
            self.source_side.pause("reset")
        if self.in_flight > self.window:
            self.source_side.pause("window")
        self.schedule()

    def schedule(self):
        if self.timer is not None or not self.queue or self.sink is None:
            return
        due = self.queue[0][0]
        if due <= self.loop.time() + EARLY:
            self.timer = self.loop.call_soon(self.flush)
        else:
            self.timer = self.loop.call_at(due - EARLY, self.flush)

    def flush(self):
        self.timer = None
        limit = self.loop.time() + EARLY
        while self.queue and self.queue[0][0] <= limit:
            _, chunk = self.queue.popleft()
            if chunk is RESET:
                self.relay.reset()
                return
            self.in_flight -= 0 if chunk is EOF else len(chunk)
            self.deliver(chunk)
        if self.in_flight <= self.window // 2:
            self.source_side.resume("window")
        self.schedule()

    def deliver(self, chunk):
        if self.ended or self.sink.is_closing():
            return
        if chunk is EOF:
            self.ended = True
            try:
                self.sink.write_eof()
            except OSError:  # the peer is gone already
                self.relay.close()
                return
            self.relay.direction_ended()
        else:
            self.sink.write(chunk)

    def cancel(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.queue.clear()


class Link:
    """One direction of a link of limited rate, shared by every connection: chunks cross it one after
    the other in the order they were read."""

    def __init__(self, loop, rate):
        self.loop = loop
        self.rate = rate
        self.free_at = 0.0

    def cross(self, size, ready):
        """The time a chunk of `size` bytes, ready to be sent at `ready`, has crossed the link."""
        start = max(self.free_at, ready)
        self.free_at = start + size / self.rate
        return self.free_at


class Side(asyncio.Protocol):
    """One socket of a relay: what it reads goes into `outgoing`; it pauses for the window or for a full
    write buffer on the other socket."""

    def __init__(self, relay):
        self.relay = relay
        self.transport = None
        self.outgoing = None
        self.paused = set()

    def pause(self, reason):
        if not self.paused and self.transport is not None:
            self.transport.pause_reading()
        self.paused.add(reason)

    def resume(self, reason):
        if reason not in self.paused:
            return
        self.paused.discard(reason)
        if not self.paused and self.transport is not None and not self.transport.is_closing():
            self.transport.resume_reading()

    def connection_made(self, transport):
        self.relay.side_made(self, transport)

    def data_received(self, data):
        self.outgoing.push(data, self.relay.due(self))

    def eof_received(self):
        self.outgoing.push(EOF, self.relay.due(self))
        return True  # keep the other half open until the peer ends too

    # This socket's write buffer is full: stop reading the socket that feeds it.
    def pause_writing(self):
        self.relay.other(self).pause("buffer")

    def resume_writing(self):
        self.relay.other(self).resume("buffer")

    def connection_lost(self, exc):
        self.relay.side_lost(self, exc)


class Relay:
    """A client connection and its connection to the target."""

    def __init__(self, proxy, half_rtt):
        self.proxy = proxy
        self.loop = proxy.loop
        self.half = half_rtt
        self.client = Side(self)
        self.target = Side(self)
        self.upstream = Direction(self, half_rtt, self.client, proxy.up, proxy.window)  # client -> target
        self.downstream = Direction(self, half_rtt, self.target, proxy.down, proxy.window, answers=True)
        self.client.outgoing = self.upstream
        self.target.outgoing = self.downstream
        self.accepted_at = None
        self.closed = False
        self.connecting = None

    def other(self, side):
        return self.target if side is self.client else self.client

    def due(self, side):
        now = self.loop.time()
        if side is self.client:
            # The client could not have sent before its handshake's round trip ended.
            return max(now, self.accepted_at + 2 * self.half) + self.half
        return now + self.half

    def side_made(self, side, transport):
        side.transport = transport
        if side is self.client:
            self.accepted_at = self.loop.time()
            self.downstream.sink = transport
            self.proxy.relays.add(self)
            if self.half == 0:
                self.open_target()
            else:
                self.connecting = self.loop.call_later(self.half, self.open_target)
            return
        if self.closed:
            transport.abort()
            return
        if side.paused:
            transport.pause_reading()
        self.upstream.sink = transport
        self.upstream.schedule()
        self.downstream.schedule()

    def open_target(self):
        self.connecting = None
        if self.closed:
            return
        task = self.loop.create_task(self.loop.create_connection(lambda: self.target, "127.0.0.1", self.proxy.target_port))
        task.add_done_callback(self.target_opened)

    def target_opened(self, task):
        # A refused connection ends the client's; success went through side_made already.
        if task.cancelled() or task.exception() is not None:
            self.close()

    def direction_ended(self):
        if self.upstream.ended and self.downstream.ended:
            self.close()

    def side_lost(self, side, exc):
        # A socket that ended or failed ends the other one after the same delay, behind what it sent.
        if self.closed:
            return
        direction = side.outgoing
        if not direction.ended and (not direction.queue or direction.queue[-1][1] is not EOF):
            direction.push(EOF, self.due(side))
        self.loop.call_at(self.due(side) + EARLY, self.close)

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.connecting is not None:
            self.connecting.cancel()
        self.upstream.cancel()
        self.downstream.cancel()
        for side in (self.client, self.target):
            if side.transport is not None:
                side.transport.close()  # what is already written still goes out
        self.proxy.relays.discard(self)

    def reset(self, tries=1000):
        """Ends the connection as a broken network does: a TCP reset to the client, once what was
        delivered before the cut has reached it (a reset discards what the socket still holds)."""
        sock = self.client.transport.get_extra_info("socket") if self.client.transport else None
        if tries > 0 and sock is not None:
            unsent = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
            if self.client.transport.get_write_buffer_size() > 0 or unsent > 0:
                self.loop.call_later(0.001, self.reset, tries - 1)
                return
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.abort()
        self.proxy.relays.discard(self)

    def abort(self):
        self.closed = True
        self.upstream.cancel()
        self.downstream.cancel()
        for side in (self.client, self.target):
            if side.transport is not None:
                side.transport.abort()


class Proxy:
    def __init__(self, loop, target_port, half_rtt, rate, reset_after):
        self.loop = loop
        self.target_port = target_port
        self.half = half_rtt
        self.relays = set()
        self.up = Link(loop, rate) if rate else None
        self.down = Link(loop, rate) if rate else None
        self.window = max(256 * 1024, int(4 * half_rtt * rate)) if rate else WINDOW
        self.reset_left = reset_after  # answer bytes before the one reset; None once it is done
        self.totals = {"asked": 0, "answered": 0}

    def count(self, answer, size):
        self.totals["answered" if answer else "asked"] += size

    def protocol(self):
        return Relay(self, self.half).client


async def main():
    parser = argparse.ArgumentParser(description="Loopback TCP proxy adding a round trip (and a link).")
    parser.add_argument("listen_port", type=int)
    parser.add_argument("target_port", type=int)
    parser.add_argument("rtt_ms", type=float)
    parser.add_argument("--rate", type=float, default=0, help="bytes per second of the shared link, each way")
    parser.add_argument("--reset-after", type=int, default=None, help="answer bytes before the one reset")
    parser.add_argument("--report", help="file to write the bytes relayed each way to, at the end")
    args = parser.parse_args()
    listen_port, target_port, rtt_ms = args.listen_port, args.target_port, args.rtt_ms
    # two descriptors a connection: hundreds of connections need more than the usual 1,024
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    loop = asyncio.get_running_loop()
    proxy = Proxy(loop, target_port, rtt_ms / 2000.0, args.rate, args.reset_after)
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    server = await loop.create_server(proxy.protocol, "127.0.0.1", listen_port, backlog=1024,
                                      family=socket.AF_INET, reuse_address=True)
    await stop.wait()
    server.close()
    for relay in list(proxy.relays):
        relay.abort()
    await server.wait_closed()
    if args.report:
        with open(args.report, "w") as f:
            f.write("asked %d\nanswered %d\n" % (proxy.totals["asked"], proxy.totals["answered"]))


if __name__ == "__main__":
    asyncio.run(main())
