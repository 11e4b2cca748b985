"""The product's fixed failure messages and console lines, as the tests expect them word for word."""

EXT_BUILD_FAILED = "构建 ext 失败，请查看日志信息。"
WHEEL_BUILD_FAILED = "构建 wheel 失败，请查看日志信息。"
MISSING_SOURCES = "请指定正确的源码路径"
# Part of the refusal of an interpreter that cannot start children with -P (before 3.11).
NO_SAFE_PATH = "does not support -P"


def chunk_failed(file_name):
    return f"远程分片失败: {file_name}"


def merge_succeeded(file_name):
    return f"远程合并成功: {file_name}"


def merge_failed(file_name):
    return f"远程合并失败: {file_name}"


def remote_build_succeeded(url, config):
    return f"远程构建成功: {url}，{config}"


def remote_build_failed(url, name):
    return f"远程构建失败: {url}，{name}"
