#!/usr/bin/env python3
"""Checks docs/openapi.json itself: an OpenAPI 3.1 document whose every
schema is a valid JSON Schema 2020-12 and whose every operation carries, for
its request body and for each of its answers, an example that its own schema
accepts.

Usage: check_openapi_document.py docs/openapi.json
Exit status 0 when the document passes; otherwise each problem on a line.
"""
import json
import sys

from jsonschema import Draft202012Validator

METHODS = ("get", "post", "put", "delete", "patch", "options", "head")


def pointer(parts):
    return "#/" + "/".join(str(p).replace("~", "~0").replace("/", "~1") for p in parts)


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def validate(doc, where, example):
    # The document itself as the root resource, so that the schema's $refs
    # ("#/components/...") resolve within it.
    root = dict(doc)
    root["$ref"] = pointer(where)
    try:
        return [e.message for e in Draft202012Validator(root).iter_errors(example)]
    except Exception as e:  # a schema it leads to is broken (reported on its own too)
        return ["cannot be checked: " + str(e).splitlines()[0]]


def media_problems(doc, where, media, label):
    problems = []
    for mtype, entry in media.items():
        at = label + " " + mtype
        if "schema" not in entry:
            problems.append(at + ": no schema")
            continue
        try:
            Draft202012Validator.check_schema(entry["schema"])
        except Exception as e:  # jsonschema.SchemaError
            problems.append(at + ": not a JSON Schema: " + str(e).splitlines()[0])
            continue
        if "example" not in entry:
            problems.append(at + ": no example")
            continue
        for message in validate(doc, where + [mtype, "schema"], entry["example"]):
            problems.append(at + ": the example does not match its schema: " + message)
    return problems


def main(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    problems = []
    if not str(doc.get("openapi", "")).startswith("3.1."):
        problems.append("not an OpenAPI 3.1 document")
    for name, schema in doc.get("components", {}).get("schemas", {}).items():
        try:
            Draft202012Validator.check_schema(schema)
        except Exception as e:
            problems.append("schema " + name + ": " + str(e).splitlines()[0])
    for route, item in doc["paths"].items():
        for method, op in item.items():
            if method not in METHODS:
                problems.append(route + ": " + method + " is not a method")
                continue
            label = method.upper() + " " + route
            if "operationId" not in op:
                problems.append(label + ": no operationId")
            body = op.get("requestBody")
            if body is not None:
                problems += media_problems(doc, ["paths", route, method, "requestBody", "content"],
                                           body.get("content", {}), label + " request")
            if not op.get("responses"):
                problems.append(label + ": no responses")
            for status, response in op.get("responses", {}).items():
                if not (status.isdigit() and 100 <= int(status) <= 599):
                    problems.append(label + ": " + status + " is not a status code")
                where = ["paths", route, method, "responses", status]
                if "$ref" in response:
                    where = response["$ref"][2:].split("/")
                response = resolve(doc, response)
                if "description" not in response:
                    problems.append(label + " " + status + ": no description")
                problems += media_problems(doc, where + ["content"], response.get("content", {}),
                                           label + " " + status)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
