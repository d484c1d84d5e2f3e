#!/usr/bin/env python3
"""Compiles the readable text sources into the program's binary text tables.

  text_compiler.py strings --meta locales.json --texts DIR --out STRINGS.BIN
      The string table: the keys and locale records of locales.json, the texts of
      DIR/<locale>.json for every locale.

  text_compiler.py catalogue --category WKS --texts DIR --out FILE [--cc FILE.cc --symbol NAME]
                             [--records deDE,enGB=enUS,...]
      An error catalogue: the codes and texts of DIR/<locale>.json for every block; a record
      "a=b" points at the block of b. With --cc, also a C++ source defining the bytes as
      `const uint8_t NAME[]` and `const size_t NAME_size` in namespace Wickstart.

Every locale must be present with exactly the reference locale's keys, and each text must
carry exactly the reference text's printf conversions (%s, %d) and {placeholders}; anything
else stops the build with a message naming the file and key.
"""

import argparse
import json
import os
import re
import struct
import sys

REFERENCE = "enUS"
CATALOGUE_RECORDS = ("deDE,enGB=enUS,enUS,esES,esMX,frFR,itIT,jaJP,koKR,plPL,ptBR,ptPT=ptBR,"
                     "ruRU,thTH,zhCN,zhTW")

CONVERSION = re.compile(r"%(.?)")
PLACEHOLDER = re.compile(r"\{[^{}]*\}")


class Failure(Exception):
    pass


def load_json(path):
    if not os.path.isfile(path):
        raise Failure("%s: missing" % path)
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (ValueError, UnicodeDecodeError) as e:
        raise Failure("%s: not valid JSON: %s" % (path, e))


def conversions(text, where):
    """The sequence of value conversions of a printf-style text (%% is a literal)."""
    found = []
    for m in CONVERSION.finditer(text.replace("%%", "")):
        if m.group(1) not in ("s", "d"):
            raise Failure("%s: unsupported conversion %r" % (where, m.group(0)))
        found.append(m.group(1))
    return found


def placeholders(text):
    return sorted(PLACEHOLDER.findall(text))


def load_texts(directory, locale, reference_keys, printf):
    """DIR/<locale>.json checked against the reference keys; returns {key: text}."""
    path = os.path.join(directory, locale + ".json")
    texts = load_json(path)
    if not isinstance(texts, dict):
        raise Failure("%s: must be one JSON object" % path)
    missing = [k for k in reference_keys if k not in texts]
    extra = [k for k in texts if k not in reference_keys]
    if missing:
        raise Failure("%s: missing keys: %s" % (path, ", ".join(missing)))
    if extra:
        raise Failure("%s: unknown keys: %s" % (path, ", ".join(extra)))
    for key, text in texts.items():
        if not isinstance(text, str):
            raise Failure("%s: %s: the text must be a string" % (path, key))
        if "\0" in text:
            raise Failure("%s: %s: the text holds a zero byte" % (path, key))
    return texts


def check_against(reference, texts, path, printf):
    for key, ref in reference.items():
        text = texts[key]
        where = "%s: %s" % (path, key)
        if printf and conversions(text, where) != conversions(ref, "%s (reference)" % key):
            raise Failure("%s: conversions %s differ from the reference %s" % (
                where, conversions(text, where), conversions(ref, key)))
        if placeholders(text) != placeholders(ref):
            raise Failure("%s: placeholders %s differ from the reference %s" % (
                where, placeholders(text), placeholders(ref)))


def z(text):
    return text.encode("utf-8") + b"\0"


# ---------------------------------------------------------------------------------------------
# String table

def build_strings(meta_path, texts_dir):
    meta = load_json(meta_path)
    keys = meta["keys"]
    locales = meta["locales"]
    aliases = meta.get("aliases", [])
    if len(set(keys)) != len(keys):
        raise Failure("%s: repeated keys" % meta_path)
    names = [loc["name"] for loc in locales]
    for name in names + [a for pair in aliases for a in pair]:
        if len(name.encode("ascii")) != 4:
            raise Failure("%s: locale names have four letters: %r" % (meta_path, name))
    for alias, target in aliases:
        if target not in names:
            raise Failure("%s: alias %s names no locale record (%s)" % (meta_path, alias, target))
    reference_name = meta.get("reference", REFERENCE)
    if reference_name not in names:
        raise Failure("%s: the reference locale %s has no record" % (meta_path, reference_name))

    blocks_texts = {}
    reference = load_texts(texts_dir, reference_name, keys, True)
    for loc in locales:
        path = os.path.join(texts_dir, loc["name"] + ".json")
        texts = load_texts(texts_dir, loc["name"], keys, True)
        check_against(reference, texts, path, True)
        blocks_texts[loc["name"]] = texts

    lang_ids = []
    first_index = {}
    for loc in locales:
        first_index[loc["name"]] = len(lang_ids)
        for text in loc["lang_ids"]:
            if not re.fullmatch(r"0x[0-9a-fA-F]{4}", text):
                raise Failure("%s: %s: language identifier %r is not 0x and four digits" % (
                    meta_path, loc["name"], text))
            lang_ids.append(text)
        if first_index[loc["name"]] > 255 or len(loc["lang_ids"]) > 255:
            raise Failure("%s: too many language identifiers" % meta_path)
        region = loc.get("region", "")
        if len(region.encode("ascii")) > 2:
            raise Failure("%s: %s: region has at most two letters" % (meta_path, loc["name"]))

    header_size = 32
    keys_at = header_size + 16 * len(locales) + 8 * len(aliases)
    key_texts_at = keys_at + 2 * len(keys)
    key_area = b""
    key_offsets = []
    for key in keys:
        key_offsets.append(key_texts_at + len(key_area))
        key_area += z(key)
    if key_offsets and key_offsets[-1] > 0xFFFF:
        raise Failure("the key texts do not fit the first 64 KB of the table")

    blocks = b""
    block_offsets = {}
    blocks_at = key_texts_at + len(key_area)
    for loc in locales:
        texts = blocks_texts[loc["name"]]
        area = b""
        offsets = []
        for key in keys:
            offsets.append(2 * len(keys) + len(area))
            area += z(texts[key])
        if offsets and offsets[-1] > 0xFFFF:
            raise Failure("%s: the block does not fit 64 KB" % loc["name"])
        block_offsets[loc["name"]] = blocks_at + len(blocks)
        blocks += struct.pack("<%dH" % len(keys), *offsets) + area

    lang_ids_at = blocks_at + len(blocks)
    lang_area = b"".join(z(t) for t in lang_ids)
    native_at = lang_ids_at + len(lang_area)
    native_area = b"".join(z(loc["native"]) for loc in locales)
    english_at = native_at + len(native_area)
    english_area = b"".join(z(loc["english"]) for loc in locales)
    fonts_at = english_at + len(english_area)
    font_area = b""
    for loc in locales:
        faces = loc.get("fonts", [])
        if faces:
            font_area += z(loc["name"]) + b"".join(z(f) for f in faces) + b"\0"
    font_area += b"\0"

    out = b"Str\0" + struct.pack("<IIIIIIHH", 1, lang_ids_at, native_at, english_at, fonts_at,
                                 len(keys), len(locales), len(aliases))
    for loc in locales:
        region = loc.get("region", "").encode("ascii")
        out += struct.pack("<I", block_offsets[loc["name"]]) + loc["name"].encode("ascii") + b"\0"
        out += region + b"\0" * (3 - len(region))
        out += struct.pack("<BBBB", 1 if loc.get("decimal_comma") else 0,
                           first_index[loc["name"]], len(loc["lang_ids"]), 0)
    for alias, target in aliases:
        out += alias.encode("ascii") + target.encode("ascii")
    out += struct.pack("<%dH" % len(keys), *key_offsets)
    out += key_area + blocks + lang_area + native_area + english_area + font_area
    return out


# ---------------------------------------------------------------------------------------------
# Error catalogue

def build_catalogue(category, texts_dir, records_text):
    if len(category.encode("ascii")) != 3:
        raise Failure("the category has three letters: %r" % category)
    records = []
    for item in records_text.split(","):
        name, _, target = item.partition("=")
        records.append((name, target or name))
    for name, target in records:
        if len(name.encode("ascii")) != 4 or len(target.encode("ascii")) != 4:
            raise Failure("locale names have four letters: %r" % (name + "=" + target))
    block_names = []
    for name, target in records:
        if target not in block_names:
            block_names.append(target)
    for name, target in records:
        if name != target and (target, target) not in records:
            raise Failure("record %s points at %s, which has no record of its own" % (name, target))
    if REFERENCE not in block_names:
        raise Failure("the catalogue needs a %s block" % REFERENCE)

    ref_path = os.path.join(texts_dir, REFERENCE + ".json")
    reference_raw = load_json(ref_path)
    if not isinstance(reference_raw, dict) or not reference_raw:
        raise Failure("%s: must be a non-empty JSON object" % ref_path)
    for key in reference_raw:
        if not re.fullmatch(r"[0-9]+", key) or int(key) > 0xFFFFFFFF or str(int(key)) != key:
            raise Failure("%s: %r is not a decimal code" % (ref_path, key))
    codes = sorted(int(k) for k in reference_raw)
    keys = [str(c) for c in codes]
    reference = load_texts(texts_dir, REFERENCE, keys, False)

    blocks = {}
    for name in block_names:
        path = os.path.join(texts_dir, name + ".json")
        texts = load_texts(texts_dir, name, keys, False)
        check_against(reference, texts, path, False)
        blocks[name] = texts

    count = len(codes)
    header = category.encode("ascii") + b"\0" + struct.pack("<II", len(records), count)
    header += struct.pack("<%dI" % count, *codes)
    blocks_at = len(header) + 8 * len(records)
    area = b""
    block_offsets = {}
    for name in block_names:
        block_offsets[name] = blocks_at + len(area)
        texts = b""
        offsets = []
        for key in keys:
            offsets.append(4 * count + len(texts))
            texts += z(blocks[name][key])
        area += struct.pack("<%dI" % count, *offsets) + texts
    out = header
    for name, target in records:
        out += name.encode("ascii") + struct.pack("<I", block_offsets[target])
    return out + area


def write_cc(path, symbol, data):
    lines = ["// Generated by setup/tools/text_compiler.py; do not edit.",
             "#include <cstddef>", "#include <cstdint>", "", "namespace Wickstart {",
             "extern const uint8_t %s[];" % symbol, "extern const size_t %s_size;" % symbol,
             "const uint8_t %s[] = {" % symbol]
    for i in range(0, len(data), 20):
        lines.append("    " + ",".join(str(b) for b in data[i:i + 20]) + ",")
    lines += ["};", "const size_t %s_size = %d;" % (symbol, len(data)), "}  // namespace Wickstart", ""]
    write_if_changed(path, "\n".join(lines).encode("utf-8"))


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("strings")
    s.add_argument("--meta", required=True)
    s.add_argument("--texts", required=True)
    s.add_argument("--out", required=True)
    c = sub.add_parser("catalogue")
    c.add_argument("--category", required=True)
    c.add_argument("--texts", required=True)
    c.add_argument("--out", required=True)
    c.add_argument("--records", default=CATALOGUE_RECORDS)
    c.add_argument("--cc")
    c.add_argument("--symbol")
    args = parser.parse_args(argv)
    try:
        if args.command == "strings":
            write_if_changed(args.out, build_strings(args.meta, args.texts))
        else:
            data = build_catalogue(args.category, args.texts, args.records)
            write_if_changed(args.out, data)
            if args.cc:
                if not args.symbol:
                    raise Failure("--cc needs --symbol")
                write_cc(args.cc, args.symbol, data)
    except Failure as e:
        sys.stderr.write("text_compiler: error: %s\n" % (e,))
        return 1
    except (KeyError, TypeError, AttributeError) as e:
        sys.stderr.write("text_compiler: error: malformed locale metadata (%s: %s)\n" % (
            type(e).__name__, e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
