#!/usr/bin/env python3
"""Generate the engine's vocabulary header and name tables from oxaVocabulary.tsv.

usage: oxavocab.py VOCABULARY.tsv OUT_HEADER OUT_TABLES

The header holds one constant per value (OXAResult_..., OXAProperty_..., ...);
the tables file holds the {id, name} rows that the name functions hand out.
Every id and every enumerator must be unique within its name space, and each
property's kind letter must agree with the kind bits of its id.
"""
import re
import sys

SPACES = {
    # space: (enumerator prefix, table symbol)
    "result": ("OXAResult_", "g_OxaResultNames"),
    "property": ("OXAProperty_", "g_OxaPropertyNames"),
    "progress": ("OXAProgress_", "g_OxaProgressNames"),
    "state": ("OXAObjectState_", "g_OxaObjectStateNames"),
    "class": ("OXAObjectClass_", "g_OxaObjectClassNames"),
    "diagkind": ("OXADiagKind_", "g_OxaDiagKindNames"),
    "boxtype": ("OXABoxType_", "g_OxaBoxTypeNames"),
}
KIND_BITS = {"I": 0x80000000, "S": 0x20000000, "C": 0x40000000, "IS": 0xA0000000}


def identifier(space, name):
    if space == "boxtype":
        name = name[len("OXABox"):] if name.startswith("OXABox") else name
    ident = re.sub(r"[^A-Za-z0-9_]", "", name)
    if not ident or ident[0].isdigit():
        raise SystemExit(f"{space} name {name!r} gives no identifier")
    return ident


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    src, out_h, out_inc = sys.argv[1:4]
    rows = {s: [] for s in SPACES}
    for lineno, line in enumerate(open(src, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 4 or fields[0] not in SPACES:
            raise SystemExit(f"{src}:{lineno}: malformed row")
        space, ident, kind, name = fields
        value = int(ident, 16)
        if space == "property":
            if kind not in KIND_BITS:
                raise SystemExit(f"{src}:{lineno}: property without kind")
            if (value & 0xE0000000) != KIND_BITS[kind]:
                raise SystemExit(f"{src}:{lineno}: kind {kind} disagrees with id")
        rows[space].append((value, name, kind))

    for space, entries in rows.items():
        ids = [v for v, _, _ in entries]
        if len(ids) != len(set(ids)):
            raise SystemExit(f"duplicate id in {space}")
        idents = [identifier(space, n) for _, n, _ in entries]
        if len(idents) != len(set(idents)):
            raise SystemExit(f"duplicate enumerator in {space}")

    with open(out_h, "w", encoding="utf-8") as h:
        h.write("// Generated from oxaVocabulary.tsv by tools/oxavocab.py; do not edit.\n")
        h.write("#pragma once\n#include <cstdint>\n\n")
        for space, (prefix, _) in SPACES.items():
            h.write(f"// {space}\n")
            for value, name, _ in rows[space]:
                h.write(f"inline constexpr std::uint32_t {prefix}{identifier(space, name)} = 0x{value:08X}u;\n")
            h.write("\n")
        h.write(f"inline constexpr int OxaBoxTypeCount = {len(rows['boxtype'])};\n")

    with open(out_inc, "w", encoding="utf-8") as inc:
        inc.write("// Generated from oxaVocabulary.tsv by tools/oxavocab.py; do not edit.\n")
        for space, (_, table) in SPACES.items():
            inc.write(f"const OXANameEntry {table}[] = {{\n")
            for value, name, _ in rows[space]:
                inc.write(f"    {{0x{value:08X}u, {c_string(name)}}},\n")
            inc.write("    {0u, nullptr},\n};\n\n")
        inc.write("// Kind letter of every property, in table order.\n")
        inc.write("const char* const g_OxaPropertyKinds[] = {\n")
        for _, _, kind in rows["property"]:
            inc.write(f"    {c_string(kind)},\n")
        inc.write("    nullptr,\n};\n")


if __name__ == "__main__":
    main()
