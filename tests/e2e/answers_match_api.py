#!/usr/bin/env python3
"""Holds the answers that the end-to-end tests received to docs/openapi.json, strictly.

The e2e client writes each answer of a web process into BRIMORDEV_ANSWER_LOG/<pid>.jsonl. Each one
must belong to a documented operation (its method and path template, a ".json" suffix read as the
closing slash), under one of that operation's statuses, and its JSON body must validate against
the response's schema: "nullable" only beside "type", "oneOf" exactly one branch, objects closed
where the document closes them. Beside the documented statuses, every operation may answer what
the document's introduction promises for all: 401 where it is signed, 413, 500 and 503, each as
{"message"}; a path that no route takes, or with a part that is not UTF-8, may answer 404, a known
path asked with another method 405. HEAD is held to the GET operation of its path, with no body.

    answers_match_api.py DOCUMENT FOLDER
"""

import json
import pathlib
import re
import sys
import urllib.parse

import jsonschema

METHODS = ("get", "put", "post", "delete", "patch")
# Keywords of OpenAPI's schema objects that JSON Schema does not know or reads otherwise.
OPENAPI_ONLY = {"nullable", "discriminator", "readOnly", "writeOnly", "xml", "externalDocs",
                "example", "deprecated"}
MESSAGE = {"type": "object", "required": ["message"],
           "properties": {"message": {"type": "string"}}}


class Document:
    def __init__(self, path):
        self.doc = json.loads(pathlib.Path(path).read_text())
        self.routes = []  # (method, template, pattern, operation)
        for template, item in self.doc["paths"].items():
            templates = [template]
            if item.get("x-json-suffix"):
                templates.append(template[:-1] if template.endswith("{pk}/")
                                 else template[:-1] + ".json")
            for method in METHODS:
                if method not in item:
                    continue
                for each in templates:
                    self.routes.append((method.upper(), each, pattern_of(each), item[method]))

    def resolve(self, ref):
        node = self.doc
        for part in ref.lstrip("#/").split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def schema(self, node, seen=()):
        """The OpenAPI 3.0 schema as a JSON Schema (draft 4), references inlined."""
        if isinstance(node, list):
            return [self.schema(each, seen) for each in node]
        if not isinstance(node, dict):
            return node
        if "$ref" in node:
            ref = node["$ref"]
            if ref in seen:
                return {}
            return self.schema(self.resolve(ref), seen + (ref,))
        out = {}
        for key, value in node.items():
            if key in OPENAPI_ONLY or key.startswith("x-"):
                continue
            if key in ("properties", "patternProperties"):
                out[key] = {name: self.schema(each, seen) for name, each in value.items()}
            elif key in ("items", "additionalProperties", "not", "allOf", "anyOf", "oneOf"):
                out[key] = self.schema(value, seen)
            else:
                out[key] = value
        if node.get("nullable") is True and "type" in node:
            out["type"] = [node["type"], "null"]
        return out

    def operations(self, method, path):
        """The operations whose template the path fits, the most literal first; and whether the
        path is known under another method."""
        found, other = [], False
        for tried in candidates(path):
            for route_method, template, pattern, operation in self.routes:
                if not pattern.fullmatch(tried):
                    continue
                if route_method == method:
                    found.append((literal_parts(template), template, operation))
                else:
                    other = True
            if found:
                break
        found.sort(key=lambda each: -each[0])
        return [(template, operation) for _, template, operation in found], other


def pattern_of(template):
    parts = [re.escape(part) if not (part.startswith("{") and part.endswith("}")) else "[^/]+"
             for part in template.split("/")]
    return re.compile("/".join(parts))


def literal_parts(template):
    return sum(1 for part in template.split("/") if part and not part.startswith("{"))


def candidates(path):
    """The path as the router tries it: a last segment "name.json" first as "name/"."""
    segments = [urllib.parse.unquote(part) for part in path.split("/")]
    tried = []
    last = segments[-1]
    if last.endswith(".json") and len(last) > len(".json"):
        tried.append("/".join(segments[:-1] + [last[:-len(".json")], ""]))
    tried.append("/".join(segments))
    return tried


def check(document, answer):
    """The reasons why the answer does not fit the document; empty when it does."""
    method = answer["method"]
    path = answer["target"].split("?", 1)[0]
    status = answer["status"]
    if method == "HEAD":
        if answer["body"]:
            return ["a body in the answer to HEAD"]
        method = "GET"
    found, other = document.operations(method, path)
    if status == 404 and not is_utf8(path):
        return check_body(MESSAGE, answer)  # a path part that is not UTF-8 names nothing
    if not found:
        if status == 404 and not other:
            return check_body(MESSAGE, answer)
        if status == 405 and other:
            return check_body(MESSAGE, answer)
        return [f"no documented operation {method} {path}"]
    reasons = []
    for template, operation in found:
        responses = operation.get("responses", {})
        response = responses.get(str(status)) or responses.get(f"{status // 100}XX")
        if response is None:
            open_to_all = operation.get("security") == []
            if status in (413, 500, 503) or (status == 401 and not open_to_all):
                return check_body(MESSAGE, answer)
            response = responses.get("default")
        if response is None:
            reasons.append(f"{template}: status {status} is not documented")
            continue
        if "$ref" in response:
            response = document.resolve(response["$ref"])
        content = response.get("content")
        if not content:
            if answer["body"]:
                reasons.append(f"{template}: a body where the document has none")
                continue
            return []
        if "application/json" not in content:
            return []
        schema = document.schema(content["application/json"].get("schema", {}))
        why = check_body(schema, answer)
        if not why:
            return []
        reasons.extend(f"{template}: {each}" for each in why)
    return reasons


def is_utf8(path):
    try:
        urllib.parse.unquote_to_bytes(path).decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


def check_body(schema, answer):
    if not answer["whole"] or answer["method"] == "HEAD":
        return []
    if not answer["content_type"].startswith("application/json"):
        return [f"content type {answer['content_type']!r} where JSON is documented"]
    try:
        body = json.loads(answer["body"])
    except ValueError as error:
        return [f"the body is no JSON: {error}"]
    errors = sorted(jsonschema.Draft4Validator(schema).iter_errors(body), key=lambda e: e.path)
    return [f"at /{'/'.join(map(str, error.path))}: {error.message[:300]}" for error in errors[:3]]


def main():
    document = Document(sys.argv[1])
    folder = pathlib.Path(sys.argv[2])
    answers = []
    for file in sorted(folder.glob("*.jsonl")) if folder.is_dir() else []:
        answers.extend(json.loads(line) for line in file.read_text().splitlines() if line)
    if not answers:
        print(f"no answers were recorded in {folder}: run the e2e tests with this one")
        return 1
    failures = {}
    for answer in answers:
        reasons = check(document, answer)
        if reasons:
            key = (answer["method"], answer["target"].split("?", 1)[0], answer["status"])
            failures.setdefault(key, (answer, reasons))
    for (method, path, status), (answer, reasons) in sorted(failures.items()):
        print(f"{method} {answer['target']} -> {status}")
        for reason in reasons:
            print(f"    {reason}")
        print(f"    body: {(answer['body'] or '')[:300]}")
    print(f"{len(answers)} answers, {len(failures)} kinds that do not fit docs/openapi.json")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
