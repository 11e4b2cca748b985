"""An aiohttp application served on a free 127.0.0.1 port for the length of an `async with`."""
from aiohttp import web

MiB = 1 << 20


class LocalSite:
    """Subclasses add their routes in `add_routes(app)`; `url` is the base URL once entered."""

    url = None

    def add_routes(self, app):
        raise NotImplementedError

    async def __aenter__(self):
        app = web.Application(client_max_size=8 * MiB)
        self.add_routes(app)
        self.runner = web.AppRunner(app)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", 0)
        await site.start()
        self.url = f"http://127.0.0.1:{self.runner.addresses[0][1]}"
        return self

    async def __aexit__(self, *exc_info):
        await self.runner.cleanup()
