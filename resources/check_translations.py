#!/usr/bin/env python3
"""Checks the translated string table and error catalogues against enUS.

Usage: check_translations.py [RESOURCES_DIR]   (default: the folder of this script)

For every locale file it checks that
  - the file exists and holds one JSON object of texts,
  - it has exactly the keys of enUS, in the same order,
  - each text keeps the brace placeholders, the printf conversions (same
    order), the literal backslash-n pairs and the product names of its
    English text,
  - no text is left equal to its English original, except the few listed
    in SAME_AS_ENGLISH below.
Exits with status 1 and prints one line per problem when anything is wrong.
"""
import json
import os
import re
import sys

STRING_LOCALES = ["deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                  "koKR", "plPL", "ptBR", "ruRU", "thTH", "zhCN", "zhTW"]
# enGB and ptPT share the enUS and ptBR catalogue blocks.
CATALOGUE_LOCALES = [l for l in STRING_LOCALES if l != "enGB"]

# British English differs from enUS only in spelling, so it may repeat any text.
ENGLISH_VARIANTS = {"enGB"}

# Texts a locale keeps in English on purpose: (locale, key) -> reason.
UNITS = "the unit symbol is the same in this language"
SAME_AS_ENGLISH = {}
for _loc in ["deDE", "esES", "esMX", "itIT", "jaJP", "koKR", "plPL", "ptBR",
             "thTH", "zhCN", "zhTW"]:
    for _key in ["Kilobytes", "Megabytes", "Gigabytes", "Terabytes"]:
        SAME_AS_ENGLISH[(_loc, _key)] = UNITS
for _loc in ["esES", "esMX", "ptBR"]:
    SAME_AS_ENGLISH[(_loc, "Bytes")] = "\"bytes\" is also the word used in this language"

PLACEHOLDER = re.compile(r"\{[A-Za-z_]+\}")
CONVERSION = re.compile(r"%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|z)?[diouxXeEfgGcsp%]")
PRODUCT = re.compile(r"Tessaline|Corvale")


def signature(text):
    return (sorted(PLACEHOLDER.findall(text)), CONVERSION.findall(text),
            text.count("\\n"), sorted(PRODUCT.findall(text)))


def load(path, problems):
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        problems.append(f"{path}: {e}")
        return None
    if not isinstance(data, dict) or not all(isinstance(v, str) for v in data.values()):
        problems.append(f"{path}: not an object of texts")
        return None
    return data


def check_set(folder, locales, problems):
    english = load(os.path.join(folder, "enUS.json"), problems)
    if english is None:
        return
    for loc in locales:
        if loc == "enUS":
            continue
        path = os.path.join(folder, loc + ".json")
        texts = load(path, problems)
        if texts is None:
            continue
        if list(texts) != list(english):
            missing = [k for k in english if k not in texts]
            extra = [k for k in texts if k not in english]
            problems.append(f"{path}: keys differ from enUS (missing {missing}, extra {extra}"
                            f"{', order differs' if not missing and not extra else ''})")
        for key, en_text in english.items():
            text = texts.get(key)
            if text is None:
                continue
            if signature(text) != signature(en_text):
                problems.append(f"{path}: {key}: placeholders {signature(text)} "
                                f"differ from enUS {signature(en_text)}")
            if (text == en_text and loc not in ENGLISH_VARIANTS
                    and (loc, key) not in SAME_AS_ENGLISH):
                problems.append(f"{path}: {key}: left in English")
            if text != text.strip() or not text:
                problems.append(f"{path}: {key}: empty or padded text")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    problems = []
    check_set(os.path.join(root, "strings"), STRING_LOCALES, problems)
    check_set(os.path.join(root, "errors", "wks"), CATALOGUE_LOCALES, problems)
    check_set(os.path.join(root, "errors", "agt"), CATALOGUE_LOCALES, problems)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
