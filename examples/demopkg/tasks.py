"""Asynchronous helpers: compiled coroutine functions stay coroutine functions."""
import asyncio


async def gather_squares(numbers):
    async def square(n):
        await asyncio.sleep(0)
        return n * n

    return await asyncio.gather(*(square(n) for n in numbers))
