// TarnelConductor._build_config(): every configuration key, each holding a text that explains it.
#include "conductor/conductor.hpp"

namespace tarnel::conductor {

namespace {

// This is a one-element list holding the explanatory text, so the form shows that the key expects
// a list.
py::list list_of(const char* text) {
    py::list items;
    items.append(py::str(text));
    return items;
}

// This is a one-element set holding the text, so the form's value for these keys has the set type.
py::set set_of(const char* text) {
    py::set items;
    items.add(py::str(text));
    return items;
}

}  // namespace

// Built afresh on every call, nested containers included, so callers may fill it in place.
py::dict build_config() {
    // The values are not defaults but explanations, each naming its own default; the dict is
    // nested under config["setup_config"].
    py::dict setup_config;
    setup_config["version"] = "包版本号，默认0.0.1";
    setup_config["author"] = "包作者，默认Tarnel";
    setup_config["author_email"] = "包作者邮箱，默认tarnel@example.com";
    setup_config["description"] = "包描述，默认包名";
    setup_config["long_description"] = "详情，默认包名";
    setup_config["long_description_content_type"] = "详情显示格式，默认text/markdown";
    setup_config["url"] = "链接，默认 https://example.com/tarnel";
    setup_config["install_requires"] = list_of("依赖包列表，默认空");
    setup_config["package_data"] = set_of("外部文件配置，默认{'': ['*']}");
    setup_config["entry_points"] = set_of("程序入口，默认空");
    setup_config["classifiers"] = list_of("分类器，不会设置请保持默认");
    setup_config["options"] = list_of("bdist_wheel设置，不会设置请保持默认");

    // These are the top-level keys that every pipeline reads; each string describes what the
    // caller should put in its place.
    py::dict config;
    config["name"] = "包名";
    config["sources"] = "需要编译的目录绝对路径，目录名需与包名相同";
    config["target_path"] = "生成文件存放路径";
    config["clear"] = "是否清除编译文件，布尔值，默认True清除";
    config["setup_config"] = setup_config;
    // This value is a list, with one entry per interpreter path, in keeping with the abi3 text
    // that picks among several interpreters of python_config.
    config["python_config"] =
        list_of(R"(python版本路径，如 C:\ProgramData\miniconda3\envs\py3.8\python.exe)");
    config["url_config"] = list_of(
        "远程构建地址，如 https://upload.pypi.org/legacy/，远程构建必为 ext_wheel_pypi ，谨慎使用");
    // Switches of the compiled pipeline alone, after the keys that every pipeline reads.
    config["stubs"] = "write a .pyi type stub beside every compiled module, true or false, default True "
                      "(hand-written .pyi files of the sources ship either way)";
    // exclude holds patterns in a list, so more than one may be given.
    config["exclude"] = list_of(
        "glob pattern of modules shipped as .py source instead of compiled, matched against the path "
        "inside the package such as mypkg/plugins/*; default none");
    config["abi3"] =
        "optional, compiled builds only: a CPython version such as \"3.11\" (3.11 or newer) builds "
        "one stable-ABI wheel (cp311-abi3-<platform>) for that version and every later one, with "
        "the lowest interpreter of python_config that is at least that version (not a "
        "free-threaded one); build servers build it too. Leave it out (or None) for one wheel "
        "per interpreter";
    // A fresh dict is returned on each call, so filling in one result leaves the form returned by
    // any later call unchanged.
    return config;
}

}  // namespace tarnel::conductor
