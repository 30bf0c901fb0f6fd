#!/usr/bin/env python3
"""Builds data/ibge_municipios.tsv, the agent's table of IBGE municipality codes.

Usage: data/ibge_gerar.py IBGE_DIR [OUTPUT]
IBGE_DIR holds estados.csv (codigo_uf,uf,nome) and municipios.csv
(codigo_ibge,nome,codigo_uf) as published by IBGE. The output has one line per
municipality, "code<TAB>UF<TAB>name", sorted by state and name, after comment
lines starting with '#'. The generator refuses codes that are not 7 digits,
codes whose first two digits are not the state's, and two municipalities of
one state whose names only differ in case or accents.
"""
import csv
import os
import sys
import unicodedata


def normalise(name):
    text = unicodedata.normalize("NFKD", name)
    text = "".join(c for c in text if not unicodedata.combining(c)).upper()
    for ch in "-'’`´":
        text = text.replace(ch, " ")
    return " ".join(text.split())


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    src = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__),
                                                            "ibge_municipios.tsv")
    with open(os.path.join(src, "estados.csv"), encoding="utf-8") as f:
        states = {row["codigo_uf"]: row["uf"] for row in csv.DictReader(f)}
    if len(states) != 27:
        sys.exit(f"estados.csv: {len(states)} estados, esperados 27")
    rows, seen = [], {}
    with open(os.path.join(src, "municipios.csv"), encoding="utf-8") as f:
        for row in csv.DictReader(f):
            code, name, uf_code = row["codigo_ibge"], row["nome"].strip(), row["codigo_uf"]
            if len(code) != 7 or not code.isdigit() or code[:2] != uf_code or uf_code not in states:
                sys.exit(f"municipios.csv: linha inválida {row}")
            uf = states[uf_code]
            key = (uf, normalise(name))
            if key in seen:
                sys.exit(f"municipios.csv: nomes ambíguos em {uf}: {seen[key]} / {name}")
            seen[key] = name
            rows.append((uf, name, code))
    rows.sort(key=lambda r: (r[0], normalise(r[1])))
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write("# Municípios do IBGE: código<TAB>UF<TAB>nome. Gerado por data/ibge_gerar.py.\n")
        for uf, name, code in rows:
            f.write(f"{code}\t{uf}\t{name}\n")
    print(f"{out}: {len(rows)} municípios")


if __name__ == "__main__":
    main()
