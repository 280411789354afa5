#!/usr/bin/env python3
"""The framework's layouts as an abidw dump of the plug-in records them.

abidiff follows the plug-in's one exported function into Instance_Handler,
its size, its members and its virtual table, but not into the records that
the plug-in reaches only through standard containers (Instance in the
instances table, json_spirit::Value in an Object): a std::map's own layout
does not contain its elements. This view lists every layout the plug-in
depends on, one fact a line, so that two dumps can be compared line by line.

  abi_layout.py DUMP             prints the view of DUMP
  abi_layout.py OLD NEW          prints what differs; exits 1 if anything does

Exits 2 when a dump lacks one of the framework's types or holds it only as
a declaration: such a dump guards nothing.
"""
import difflib
import sys
import xml.etree.ElementTree as ET

# (qualified name, element tag): the agent's types the plug-in is built on.
FRAMEWORK_TYPES = [
    ("Instance_Handler", "class-decl"),
    ("Instance", "class-decl"),
    ("json_spirit::Value", "class-decl"),
    ("json_spirit::Value_type", "enum-decl"),
]


class Dump:
    def __init__(self, path):
        self.path = path
        self.by_id = {}
        self.by_name = {}
        self._walk(ET.parse(path).getroot(), "")

    def _walk(self, element, scope):
        for child in element:
            name = child.get("name")
            qualified = f"{scope}{name}" if name else None
            if child.get("id"):
                self.by_id.setdefault(child.get("id"), (child, qualified))
            if qualified and child.get("is-declaration-only") != "yes":
                self.by_name.setdefault((qualified, child.tag), child)
            if child.tag in ("namespace-decl", "class-decl", "union-decl"):
                self._walk(child, f"{qualified}::" if qualified else scope)
            elif child.tag in ("abi-instr", "member-type"):
                self._walk(child, scope)

    def type_name(self, type_id, depth=0):
        if type_id not in self.by_id or depth > 20:
            return "?"
        element, qualified = self.by_id[type_id]
        inner = element.get("type-id")
        if element.tag == "pointer-type-def":
            return self.type_name(inner, depth + 1) + "*"
        if element.tag == "reference-type-def":
            mark = "&&" if element.get("kind") == "rvalue" else "&"
            return self.type_name(inner, depth + 1) + mark
        if element.tag == "qualified-type-def":
            qualifiers = [q for q in ("const", "volatile") if element.get(q) == "yes"]
            return " ".join(qualifiers + [self.type_name(inner, depth + 1)])
        if element.tag == "array-type-def":
            return self.type_name(inner, depth + 1) + "[]"
        return qualified or element.tag

    def view(self):
        """The layout facts, one a line; raises LookupError for a missing type."""
        lines = []
        for name, tag in FRAMEWORK_TYPES:
            element = self.by_name.get((name, tag))
            if element is None:
                raise LookupError(f"{self.path}: no complete definition of {name}")
            if tag == "enum-decl":
                for enumerator in element.findall("enumerator"):
                    lines.append(f"{name}: {enumerator.get('name')} = {enumerator.get('value')}")
                continue
            lines.append(f"{name}: size {element.get('size-in-bits')} bits")
            for base in element.findall("base-class"):
                lines.append(f"{name}: base {self.type_name(base.get('type-id'))}"
                             f" at bit {base.get('layout-offset-in-bits')}")
            for member in element.findall("data-member"):
                if member.get("static") == "yes":
                    continue
                variable = member.find("var-decl")
                lines.append(f"{name}: field {variable.get('name')}"
                             f" at bit {member.get('layout-offset-in-bits')}:"
                             f" {self.type_name(variable.get('type-id'))}")
            slots = set()
            for member in element.findall("member-function"):
                slot = member.get("vtable-offset")
                function = member.find("function-decl")
                if slot is None or (slot, function.get("name")) in slots:
                    continue  # not virtual, or a second destructor of the same slot
                slots.add((slot, function.get("name")))
                parameters = [self.type_name(p.get("type-id"))
                              for p in function.findall("parameter")
                              if p.get("is-artificial") != "yes"]
                result = self.type_name(function.find("return").get("type-id"))
                lines.append(f"{name}: virtual slot {slot}: {result}"
                             f" {function.get('name')}({', '.join(parameters)})")
            if name == "Instance_Handler" and not slots:
                raise LookupError(f"{self.path}: {name} has no virtual table")
        return lines


def main(arguments):
    if len(arguments) not in (1, 2):
        print("usage: abi_layout.py DUMP | abi_layout.py OLD NEW", file=sys.stderr)
        return 2
    try:
        views = [Dump(path).view() for path in arguments]
    except (LookupError, OSError, ET.ParseError) as error:
        print(f"abi_layout: {error}", file=sys.stderr)
        return 2
    if len(views) == 1:
        print("\n".join(views[0]))
        return 0
    diff = list(difflib.unified_diff(views[0], views[1], arguments[0], arguments[1],
                                     lineterm="", n=0))
    if diff:
        print("\n".join(diff))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
