"""The asyncio bridge on its own, through the test-only module _bridge_probe.

The probe is not part of the package: support/bridge_probe.py builds or finds it.
"""
import asyncio
import collections.abc
import gc
import inspect
import json
import weakref

import pytest

from bridge_probe import MissingBuildTools, load_probe


@pytest.fixture(scope="module")
def probe():
    try:
        return load_probe()
    except MissingBuildTools as missing:
        pytest.skip(str(missing))


def gc_collect():
    for _ in range(3):
        gc.collect()


class Pause:
    """An awaitable that yields once, with no event loop needed."""

    def __await__(self):
        return (yield "paused")


class Recorder:
    """An asynchronous context manager that records how it was left."""

    def __init__(self, suppress=False, yield_on_exit=False):
        self.events = []
        self.suppress = suppress
        self.yield_on_exit = yield_on_exit

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.events.append("enter")
        return "entered"

    async def __aexit__(self, exc_type, exc, tb):
        self.events.append(("exit", exc_type, str(exc) if exc else None,
                            tb is (exc.__traceback__ if exc else None)))
        if self.yield_on_exit:
            await asyncio.sleep(0)
        return self.suppress


# -- functions as Python sees them -------------------------------------------------

def test_function_metadata(probe):
    f = probe.sleep_return
    assert (f.__name__, f.__qualname__, f.__module__) == ("sleep_return", "sleep_return", "_bridge_probe")
    assert f.__doc__ == "sleep_return(delay, value=None)"
    assert str(inspect.signature(f)) == "(delay, value=None)"
    assert f.__defaults__ == (None,)
    assert asyncio.iscoroutinefunction(f) and inspect.iscoroutinefunction(f)
    assert inspect.isroutine(f) and not inspect.isgeneratorfunction(f)
    assert f.__globals__ is vars(probe)

    inner, result = asyncio.run(probe.call_nested_function(1))
    assert result == 2
    assert inner.__qualname__ == "call_nested_function.<locals>.add_one"
    assert inner.__name__ == "add_one"
    assert inspect.iscoroutinefunction(inner)


def test_plain_function_is_not_a_coroutine_function(probe):
    index = probe.make_plain()
    assert index.__qualname__ == "make_plain.<locals>.index"
    assert str(inspect.signature(index)) == "()"
    assert not asyncio.iscoroutinefunction(index) and not inspect.iscoroutinefunction(index)
    assert index() == {"message": "plain"}


def test_binds_like_a_method(probe):
    class Holder:
        method = probe.echo

    holder = Holder()
    assert asyncio.run(holder.method()) is holder
    assert str(inspect.signature(holder.method)) == "()"
    assert Holder.method is probe.echo


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "sleep_return() missing 1 required positional argument: 'delay'"),
        ((1, 2, 3), {}, "sleep_return() takes from 1 to 2 positional arguments but 3 were given"),
        ((1,), {"delay": 2}, "sleep_return() got multiple values for argument 'delay'"),
        ((1,), {"other": 2}, "sleep_return() got an unexpected keyword argument 'other'"),
    ],
)
def test_argument_errors_read_like_pythons(probe, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.sleep_return(*args, **kwargs)
    assert str(info.value) == message


def test_missing_arguments_are_listed(probe):
    with pytest.raises(TypeError, match=r"^with_manager\(\) missing 2 required positional arguments: "
                                        r"'manager' and 'action'$"):
        probe.with_manager()
    assert asyncio.run(probe.sleep_return(value=3, delay=0)) == ("slept", 3)


# -- coroutine objects ----------------------------------------------------------------

def test_coroutine_object_protocol(probe):
    coro = probe.echo((1, 2))
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    assert (coro.__name__, coro.__qualname__) == ("echo", "echo")
    assert repr(coro).startswith("<coroutine object echo at ")
    assert coro.__await__() is coro
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == (1, 2)  # a tuple stays one value
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    coro = probe.echo(None)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()
    coro.close()  # closing twice is silent

    coro = probe.echo(None)
    coro.__qualname__ = "renamed"
    assert repr(coro).startswith("<coroutine object renamed at ")
    with pytest.raises(TypeError):
        coro.__name__ = 3
    coro.close()


def test_values_through_asyncio(probe):
    async def main():
        results = await asyncio.gather(probe.echo((1, 2)), probe.sleep_return(0, [3]), probe.gather_echo(4))
        task = asyncio.ensure_future(probe.sleep_return(0.001, "task"))
        from_python = await probe.await_value(python_coroutine())
        return results, await task, from_python

    async def python_coroutine():
        await asyncio.sleep(0)
        return {"key": "value"}

    results, from_task, from_python = asyncio.run(main())
    assert results == [(1, 2), ("slept", [3]), [0, 1, 2, 3]]
    assert from_task == ("slept", "task")
    assert from_python == {"key": "value"}


def test_deep_nesting(probe):
    assert asyncio.run(probe.nested(200, "deep")) == "deep"


def test_awaiting_non_awaitables_fails_like_await(probe):
    class BadAwait:
        def __await__(self):
            return 3

    async def main(value):
        return await probe.await_value(value)

    with pytest.raises(TypeError, match="object int can't be used in 'await' expression"):
        asyncio.run(main(3))
    with pytest.raises(TypeError, match="__await__\\(\\) returned non-iterator of type 'int'"):
        asyncio.run(main(BadAwait()))


# -- exceptions -------------------------------------------------------------------------

def test_python_exception_crosses_cpp_frames_intact(probe):
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("from python")

    async def main():
        return await probe.nested(0, None), await probe.await_value(probe.await_value(failing()))

    with pytest.raises(KeyError) as info:
        asyncio.run(main())
    error = info.value
    assert error.args == ("from python",)
    assert error.__context__ is None and error.__cause__ is None
    frames = [frame.name for frame in info.traceback]
    assert frames[-1] == "failing"


@pytest.mark.parametrize(
    "kind, expected_type, expected_message",
    [
        ("value", ValueError, "boom"),
        ("key", KeyError, "'boom'"),
        ("native", RuntimeError, "boom"),
        ("stop", RuntimeError, "coroutine raised StopIteration"),
    ],
)
def test_exceptions_raised_in_cpp(probe, kind, expected_type, expected_message):
    with pytest.raises(BaseException) as info:
        asyncio.run(probe.raise_error(kind, "boom"))
    assert type(info.value) is expected_type
    assert str(info.value) == expected_message
    if kind == "stop":
        assert isinstance(info.value.__cause__, StopIteration)
        assert str(info.value.__cause__) == "boom"


def test_catch_then_await_outside_the_handler(probe):
    async def failing():
        raise LookupError("caught in C++")

    assert asyncio.run(probe.catch_then_await(failing(), probe.echo("after"))) == ("caught in C++", "after")


def test_throw_reaches_the_awaited_iterator_first(probe):
    async def absorbing():
        try:
            await Pause()
        except ZeroDivisionError:
            return "absorbed"

    coro = probe.await_value(absorbing())
    assert coro.send(None) == "paused"
    with pytest.raises(StopIteration) as stop:
        coro.throw(ZeroDivisionError)
    assert stop.value.value == "absorbed"


def test_throw_forms(probe):
    coro = probe.echo(1)
    with pytest.raises(KeyError, match="never started"):
        coro.throw(KeyError("never started"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    async def waiting():
        await Pause()

    coro = probe.await_value(waiting())
    coro.send(None)
    with pytest.raises(ValueError, match="three") as info:
        coro.throw(ValueError, "three", None)
    assert info.value.__context__ is None
    coro = probe.echo(1)
    with pytest.raises(TypeError, match="exceptions must be classes or instances"):
        coro.throw(3)
    coro.close()


# -- cancellation and async with ----------------------------------------------------------

def test_cancellation_reaches_awaited_sleep(probe):
    async def main():
        task = asyncio.ensure_future(probe.sleep_return(10))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main())


def test_cancellation_through_gather(probe):
    recorder = Recorder()

    async def main():
        never = asyncio.get_running_loop().create_future()
        gathering = asyncio.gather(probe.with_manager(recorder, "await", never), probe.sleep_return(10))
        await asyncio.sleep(0.01)
        gathering.cancel()
        with pytest.raises(asyncio.CancelledError):
            await gathering

    asyncio.run(main())
    assert recorder.events == ["enter", ("exit", asyncio.CancelledError, "", True)]


@pytest.mark.parametrize(
    "action, suppress, outcome, exit_event",
    [
        ("return", False, ("entered", "returned"), ("exit", None, None, True)),
        ("raise", False, ValueError, ("exit", ValueError, "raised in the body", True)),
        ("raise", True, None, ("exit", ValueError, "raised in the body", True)),
        ("await", False, ("entered", ("slept", None)), ("exit", None, None, True)),
    ],
)
def test_async_with_exits_on_every_way_out(probe, action, suppress, outcome, exit_event):
    recorder = Recorder(suppress=suppress)
    coro = probe.with_manager(recorder, action, probe.sleep_return(0) if action == "await" else None)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            asyncio.run(coro)
    else:
        assert asyncio.run(coro) == outcome
    assert recorder.events == ["enter", exit_event]


def test_close_runs_exits_and_inner_finally(probe):
    cleaned = []

    async def waiting():
        try:
            await Pause()
        finally:
            cleaned.append("inner finally")

    recorder = Recorder()
    coro = probe.with_manager(recorder, "await", waiting())
    assert coro.send(None) is None  # inside __aenter__ (asyncio.sleep(0))
    assert coro.send(None) == "paused"  # inside the body, waiting
    assert coro.close() is None
    assert cleaned == ["inner finally"]
    assert recorder.events == ["enter", ("exit", GeneratorExit, "", True)]
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_close_reports_a_yield_during_exit(probe):
    coro = probe.with_manager(Recorder(yield_on_exit=True), "await", Pause())
    coro.send(None)
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()


def test_missing_context_manager_protocol(probe):
    with pytest.raises(TypeError, match="'int' object does not support the asynchronous context manager"):
        asyncio.run(probe.with_manager(3, "return"))


# -- release --------------------------------------------------------------------------------

class Payload:
    pass


def test_arguments_are_released(probe):
    payload = Payload()
    ref = weakref.ref(payload)
    assert asyncio.run(probe.sleep_return(0, payload))[1] is payload
    del payload
    gc_collect()
    assert ref() is None


@pytest.mark.parametrize("ending", ["cancel", "close", "drop"])
def test_suspended_coroutine_releases_what_it_holds(probe, ending):
    payload = Payload()
    ref = weakref.ref(payload)

    async def main():
        coro = probe.sleep_return(10, payload)
        coro_ref = weakref.ref(coro)
        task = asyncio.ensure_future(coro)
        del coro
        await asyncio.sleep(0.01)
        if ending == "cancel":
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
        return task, coro_ref

    loop = asyncio.new_event_loop()
    task, coro_ref = loop.run_until_complete(main())
    if ending == "close":
        task.get_coro().close()
    del task
    loop.close()
    del payload
    gc_collect()
    assert ref() is None
    assert coro_ref() is None


def test_cycle_through_pending_future_is_collected(probe):
    # task -> coroutine -> awaited future -> done callback -> task: only the
    # coroutine's traverse lets the collector see the middle link.
    loop = asyncio.new_event_loop()
    future = loop.create_future()
    coro = probe.await_value(future)
    coro_ref = weakref.ref(coro)
    task = loop.create_task(coro)
    del coro
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    del task, future, loop
    gc_collect()
    assert coro_ref() is None


def test_never_awaited_warns_like_python(probe):
    with pytest.warns(RuntimeWarning, match="^coroutine 'sleep_return' was never awaited$"):
        probe.sleep_return(0)
        gc_collect()


# -- a web framework that introspects handlers --------------------------------------------

def test_fastapi_awaits_the_handler_and_threads_the_plain_one(probe):
    fastapi = pytest.importorskip("fastapi")
    app = fastapi.FastAPI()
    handler = probe.make_handler(fastapi.Request)
    app.post("/upload")(handler)
    app.get("/")(probe.make_plain())

    async def call(method, path, body=b""):
        messages = [{"type": "http.request", "body": body, "more_body": False}]
        sent = []

        async def receive():
            return messages.pop(0) if messages else {"type": "http.disconnect"}

        async def send(message):
            sent.append(message)

        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method,
                 "scheme": "http", "path": path, "raw_path": path.encode(), "root_path": "",
                 "query_string": b"", "headers": [], "server": ("127.0.0.1", 80), "client": ("127.0.0.1", 1)}
        await app(scope, receive, send)
        status = next(m["status"] for m in sent if m["type"] == "http.response.start")
        payload = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
        return status, json.loads(payload)

    async def main():
        return await call("POST", "/upload", b"abcd"), await call("GET", "/")

    upload, index = asyncio.run(main())
    assert upload == (200, {"path": "/upload", "size": 4})
    assert index == (200, {"message": "plain"})
