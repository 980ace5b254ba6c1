#!/usr/bin/env python3
"""Relays 127.0.0.1:PORT (printed as "listening on PORT") to 127.0.0.1:TARGET_PORT and keeps what
each client sent in DIR/conn-N, so that the plain HTTP requests that went through can be replayed.
The latency benchmark puts it between the TLS terminator and the registry; ends on SIGTERM.

usage: record_relay.py TARGET_PORT DIR"""
import asyncio
import itertools
import pathlib
import sys

target_port, directory = int(sys.argv[1]), pathlib.Path(sys.argv[2])
numbers = itertools.count()


async def pipe(reader, writer, keep=None):
    try:
        while data := await reader.read(65536):
            if keep is not None:
                keep.write(data)
                keep.flush()
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    finally:
        writer.close()


async def serve(client_reader, client_writer):
    server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    with open(directory / f"conn-{next(numbers)}", "wb") as keep:
        await asyncio.gather(pipe(client_reader, server_writer, keep),
                             pipe(server_reader, client_writer))


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(f"listening on {server.sockets[0].getsockname()[1]}", flush=True)
    await server.serve_forever()


asyncio.run(main())
