"""Sphinx helpers of the kalvane documentation.

1. Executed examples. In Markdown pages, a code block fenced as ```python exec runs
   while the docs build: the blocks of one page share one namespace, run in a
   temporary working folder, and see ``DATA`` (a pathlib.Path of the test data
   folder, the layout of tests/data). The block is shown as Python code followed by
   what it printed; every matplotlib figure it left open is saved and shown below
   it. An exception fails the build, so the examples cannot rot. Plain ```python
   blocks are shown and never run.
2. The reference. A line <!-- reference: MODULE --> becomes the list of the
   module's public functions and classes with their docstrings; for the extension
   module the signatures are the annotated ones of python/kalvane/_kalvaner.pyi
   (its own text signatures carry no types). Every entry gets a line in the general
   index; the entry points listed in PLACEHOLDERS are marked as placeholders in their
   heading and by a warning box (a listed name the module lacks fails the build).
"""

import ast
import contextlib
import importlib
import inspect
import io
import os
import pathlib
import re
import tempfile
import traceback

from sphinx.errors import ExtensionError

FENCE = re.compile(r"^```python exec[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def _data_dir():
    env = os.environ.get("KALVANE_TESTDATA")
    if env:
        return pathlib.Path(env)
    root = pathlib.Path(__file__).resolve().parents[2]
    import importlib.util

    spec = importlib.util.spec_from_file_location("unpack", root / "tests" / "data" / "unpack.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.unpack(root / "build" / "testdata")


def _run_page(app, docname, text):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out_dir = pathlib.Path(app.srcdir) / "_generated"
    out_dir.mkdir(exist_ok=True)
    namespace = {"__name__": "__docs__", "DATA": _data_dir()}
    counter = [0]
    parts = []
    last = 0
    with tempfile.TemporaryDirectory(prefix="kalvane-docs-") as cwd:
        old = os.getcwd()
        os.chdir(cwd)
        try:
            for match in FENCE.finditer(text):
                code = match.group(1)
                buf = io.StringIO()
                try:
                    with contextlib.redirect_stdout(buf):
                        exec(compile(code, f"<{docname} block {counter[0] + 1}>", "exec"), namespace)
                except Exception:
                    raise ExtensionError(f"example in {docname} failed:\n{code}\n{traceback.format_exc()}")
                counter[0] += 1
                block = f"```python\n{code}```\n"
                if buf.getvalue().strip():
                    block += f"\n```text\n{buf.getvalue().rstrip()}\n```\n"
                for num in plt.get_fignums():
                    name = f"{docname.replace('/', '-')}-{counter[0]}-{num}.png"
                    plt.figure(num).savefig(out_dir / name, dpi=100, bbox_inches="tight")
                    block += f"\n![figure](/_generated/{name})\n"
                plt.close("all")
                parts.append(text[last:match.start()])
                parts.append(block)
                last = match.end()
        finally:
            os.chdir(old)
    parts.append(text[last:])
    return "".join(parts)


def _on_source_read(app, docname, source):
    if "```python exec" in source[0]:
        source[0] = _run_page(app, docname, source[0])


def _stub_signatures():
    stub = pathlib.Path(__file__).resolve().parents[2] / "python" / "kalvane" / "_kalvaner.pyi"
    tree = ast.parse(stub.read_text())
    sigs = {}

    def sig(fn, drop_self):
        args = fn.args
        if drop_self and args.args and args.args[0].arg in ("self", "cls"):
            args = ast.arguments(posonlyargs=args.posonlyargs, args=args.args[1:], vararg=args.vararg,
                                 kwonlyargs=args.kwonlyargs, kw_defaults=args.kw_defaults,
                                 kwarg=args.kwarg, defaults=args.defaults)
        ret = f" -> {ast.unparse(fn.returns)}" if fn.returns else ""
        return f"({ast.unparse(args)})", ret

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            sigs[node.name] = sig(node, False)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    key = node.name if item.name == "__init__" else f"{node.name}.{item.name}"
                    sigs[key] = sig(item, True)
    return sigs


def _doc_of(obj):
    """The docstring without the text-signature header the extension module puts first."""
    doc = getattr(obj, "__doc__", None)
    if not isinstance(doc, str):
        return ""
    if "\n--\n\n" in doc:
        doc = doc.split("\n--\n\n", 1)[1]
    return inspect.cleandoc(doc)


# Entry points that exist so callers of the API keep working but compute nothing yet.
PLACEHOLDERS = {
    "run_confind": "returns an empty list for every input; contact degrees are not computed yet.",
    "search_fragments": "validates its arguments and returns an empty list; no database is searched.",
    "PyRotamerLibrary": "load_pb() does not read the file and returns an empty library "
                        "(residue_codes() is empty).",
}


def _reference(module_name):
    """Markdown for every public function and class of a module: stub signature, docstring."""
    module = importlib.import_module(module_name)
    sigs = _stub_signatures() if module_name == "kalvane._kalvaner" else {}
    names = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
    if module_name == "kalvane._kalvaner":
        stale = sorted(set(PLACEHOLDERS) - set(names))
        if stale:
            raise ExtensionError(f"placeholders listed in kalvane_docs.py but not in {module_name}: {stale}")
    out = []
    for name in names:
        obj = getattr(module, name)
        native = module_name in ("kalvane._kalvaner", "kalvane._native")
        if not native and getattr(obj, "__module__", module_name) != module_name:
            continue
        if not (inspect.isclass(obj) or callable(obj)):
            continue
        if name in sigs:
            args, ret = sigs[name]
        else:
            try:
                args, ret = str(inspect.signature(obj)), ""
            except (TypeError, ValueError):
                args, ret = "(...)", ""
        kind = "class" if inspect.isclass(obj) else "function"
        placeholder = PLACEHOLDERS.get(name) if module_name == "kalvane._kalvaner" else None
        public = "kalvane" if native else module_name
        out.append(f"```{{index}} single: {name} ({public} {kind})\n```\n")
        out.append(f"(api-{name})=\n### `{name}`{' (placeholder)' if placeholder else ''}\n\n"
                   f"```python\n{'class ' if kind == 'class' else ''}"
                   f"{name}{args}{'' if kind == 'class' else ret}\n```\n")
        if placeholder:
            out.append(f":::{{warning}}\nPlaceholder: {placeholder} It logs a warning on first use.\n:::\n")
        doc = _doc_of(obj)
        if doc:
            out.append("```text\n" + doc + "\n```\n")
        if inspect.isclass(obj):
            for attr, value in vars(obj).items():
                if attr.startswith("_"):
                    continue
                key = f"{name}.{attr}"
                if key in sigs:
                    sig = f"{attr}{sigs[key][0]}{sigs[key][1]}"
                elif isinstance(value, (property,)) or type(value).__name__ == "getset_descriptor":
                    sig = f"{attr}  (property)"
                elif callable(value) or type(value).__name__ in ("method_descriptor", "staticmethod"):
                    sig = f"{attr}(...)"
                else:
                    sig = f"{attr} = {value!r}"
                member_doc = _doc_of(value) if callable(value) or hasattr(value, "__doc__") else ""
                if member_doc and member_doc == _doc_of(type(value)):
                    member_doc = ""
                out.append(f"- `{sig}`" + (f": {member_doc.splitlines()[0]}" if member_doc else "") + "\n")
            out.append("\n")
    return "\n".join(out)


REFERENCE = re.compile(r"^<!-- reference: ([\w.]+) -->$", re.M)


def _on_reference(app, docname, source):
    source[0] = REFERENCE.sub(lambda m: _reference(m.group(1)), source[0])


def setup(app):
    app.connect("source-read", _on_source_read)
    app.connect("source-read", _on_reference)
    return {"parallel_read_safe": False, "version": "1"}
