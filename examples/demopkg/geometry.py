"""Shapes and measures."""
import math


def circle_area(radius: float, *, precision: int = 2) -> float:
    """Area of a circle, rounded to `precision` digits."""
    return round(math.pi * radius * radius, precision)


class Rectangle:
    def __init__(self, width, height):
        self.width = width
        self.height = height

    def area(self):
        return self.width * self.height

    def __repr__(self):
        return f"Rectangle({self.width}, {self.height})"
