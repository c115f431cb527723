#!/usr/bin/env python3
"""Generates both parsers' grammars and the keyword table from one annotated source.

script.y.in holds the grammar once. Inside it:
  @exec{ code }   an action of the executing parser only (an empty action in the checking one),
  @check{ code }  an action of the checking parser only,
  a plain { code } is shared; adjacent @exec{}/@check{} blocks form one action in each parser,
  a line starting with "|!" is an error alternative of the checking parser only,
  @TOKENS@ is replaced by the token declarations made from keywords.txt.
"""
import re
import sys


def read_keywords(path):
    keywords, switches = [], []
    for line in open(path, encoding="ascii"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("/"):
            switches.append(line)
        else:
            text, _, spelling = line.partition("=")
            keywords.append((text, spelling or text))
    return keywords, switches


def tokens(keywords, switches):
    toks = [("T_NUMBER", "num"), ("T_HEXNUMBER", "num"), ("T_IDENT", "str"), ("T_STRING", "str"),
            ("T_LE", None), ("T_GE", None), ("T_EQ", None), ("T_NE", None)]
    toks += [("S_" + s[1:], None) for s in switches]
    toks += [("K_" + k, None) for k, _ in keywords]
    return [(name, tag, 258 + i) for i, (name, tag) in enumerate(toks)]


def block_end(text, start):
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "\"'":
            q = c
            i += 1
            while i < len(text) and text[i] != q:
                if text[i] == "\\":
                    i += 1
                i += 1
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    raise SystemExit("unbalanced action block")


def variant(src, which):
    out = []
    for line in src.splitlines(keepends=True):
        if line.lstrip().startswith("|!"):
            if which == "check":
                out.append(line.replace("|!", "| ", 1))
            continue
        out.append(line)
    text = "".join(out)
    res = []
    i = 0
    pat = re.compile(r"@(exec|check)\{")
    while True:
        m = pat.search(text, i)
        if not m:
            res.append(text[i:])
            break
        res.append(text[i:m.start()])
        parts = {"exec": "", "check": ""}
        j = m.start()
        while True:
            m2 = pat.match(text, j)
            if not m2:
                break
            end = block_end(text, m2.end() - 1)
            parts[m2.group(1)] += text[m2.end():end]
            j = end + 1
            k = j
            while k < len(text) and text[k] in " \t\r\n":
                k += 1
            if pat.match(text, k):
                j = k
            else:
                if k < len(text) and text[k] == "{":
                    # a shared block right after belongs to the same action
                    end = block_end(text, k)
                    parts["exec"] += text[k + 1:end]
                    parts["check"] += text[k + 1:end]
                    j = end + 1
                break
        code = parts[which]
        if code.strip():
            code = " LA;" + code  # reports and rewinds need to know whether a token is pending
        res.append("{" + code + "}")
        i = j
    return "".join(res)


def main():
    kwfile, src, out_exec, out_check, out_table = sys.argv[1:6]
    keywords, switches = read_keywords(kwfile)
    toks = tokens(keywords, switches)
    decl = "\n".join(
        "%token " + (f"<{tag}> " if tag else "") + f"{name} {num}" for name, tag, num in toks)
    grammar = open(src, encoding="utf-8").read().replace("@TOKENS@", decl)
    # The executing grammar has no error alternatives and must stay free of conflicts.
    open(out_exec, "w").write(variant(grammar.replace("@EXPECT@", "%expect 0\n%expect-rr 0"), "exec").replace("@PREFIXU@", "EXEC_").replace("@PREFIX@", "exec_"))
    open(out_check, "w").write(variant(grammar.replace("@EXPECT@", ""), "check").replace("@PREFIXU@", "CHECK_").replace("@PREFIX@", "check_"))
    with open(out_table, "w") as f:
        f.write("// Generated from keywords.txt by gen.py.\n#pragma once\n\nnamespace scripts {\n\n")
        f.write("enum Token : int {\n")
        for name, _, num in toks:
            f.write(f"  {name} = {num},\n")
        f.write("};\n\n")
        f.write("struct KeywordEntry {\n  const char* text;\n  const char* spelling;\n  int token;\n};\n\n")
        f.write("inline constexpr KeywordEntry kKeywords[] = {\n")
        for k, s in keywords:
            f.write(f'    {{"{k}", "{s}", K_{k}}},\n')
        f.write("};\n\ninline constexpr KeywordEntry kSwitches[] = {\n")
        for s in switches:
            f.write(f'    {{"{s}", "{s}", S_{s[1:]}}},\n')
        f.write("};\n\n}  // namespace scripts\n")


if __name__ == "__main__":
    main()
