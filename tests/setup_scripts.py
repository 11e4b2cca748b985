"""Reading the setup scripts that the two templates render, without running them: both pass
every value as `NAME = json.loads(<string literal>)`."""
import ast
import json


def rendered_constants(source):
    """Maps each upper-case constant of the setup script to the value of its
    `json.loads(<string literal>)`; anything else in that position fails."""
    values = {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Call):
            call = node.value
            if ast.unparse(call.func) == "json.loads":
                (argument,) = call.args
                assert isinstance(argument, ast.Constant) and isinstance(argument.value, str)
                values[node.targets[0].id] = json.loads(argument.value)
    return values


def script_shape(source):
    """The setup script's syntax tree with every string constant blanked."""
    tree = ast.parse(source)
    for node in ast.walk(tree):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            node.value = ""
    return ast.dump(tree)
