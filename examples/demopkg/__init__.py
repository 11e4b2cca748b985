"""demopkg: a small package that `make demo` compiles into extension modules."""
__version__ = "0.1.0"
