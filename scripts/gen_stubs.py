"""Writes the type stubs of the built extension into a package folder:
    gen_stubs.py OUT_DIR vuv_evu_dirozu vuv_evu_dirozu.embed ...
Each module's stub comes from mypy's stubgen, which reads the text signatures and
docstrings of the imported module; the parent module becomes OUT_DIR/__init__.pyi and
vuv_evu_dirozu.X becomes OUT_DIR/X.pyi. Run through `make stubs` and commit the result."""

import importlib
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HEADER = "# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.\n"


DEF = re.compile(r"^(?P<indent>\s*)def (?P<name>\w+)\((?P<args>[^)]*)\)(?P<rest>.*)$")


def with_text_signatures(text: str, module) -> str:
    """stubgen gives builtins "(*args, **kwargs)"; put in the parameters of each function's
    own text signature (the first line of its docstring), "$self" written as "self"."""
    out, owner = [], module
    for line in text.splitlines():
        if line.startswith("class "):
            owner = getattr(module, re.match(r"class (\w+)", line).group(1), module)
        elif line and not line[0].isspace():
            owner = module
        m = DEF.match(line)
        if m and "*args, **kwargs" in m["args"]:
            target = owner if m["indent"] else module
            sig = getattr(getattr(target, m["name"], None), "__text_signature__", None)
            if sig:
                params = sig[1:-1].replace("$self", "self").replace("$type", "cls")
                if m["indent"] and m["name"] == "__init__" and not params.startswith("self"):
                    params = "self, " + params if params else "self"
                line = f"{m['indent']}def {m['name']}({params}){m['rest']}"
        out.append(line)
    # The error classes are typed through vuv_evu_dirozu.errors, whichever module backs it.
    out = [line.replace("import dud_udi.errors", "from vuv_evu_dirozu import errors")
               .replace("dud_udi.errors.", "errors.") for line in out]
    names = getattr(module, "__all__", None)
    if names is not None and not any(line.startswith("__all__") for line in out):
        out += ["", f"__all__ = {list(names)!r}"]
    return "\n".join(out) + "\n"


def main(out_dir: str, modules: list[str]) -> None:
    out = Path(out_dir)
    with tempfile.TemporaryDirectory() as tmp:
        args = [sys.executable, "-c", "from mypy.stubgen import main; main()", "--include-docstrings", "-o", tmp]
        for module in modules:
            args += ["-m", module]
        subprocess.run(args, check=True)
        for module in modules:
            parts = module.split(".")
            found = [p for p in (Path(tmp, *parts).with_suffix(".pyi"), Path(tmp, *parts, "__init__.pyi")) if p.exists()]
            if not found:
                raise SystemExit(f"gen_stubs: stubgen wrote no stub for {module}")
            target = out / ("__init__.pyi" if len(parts) == 1 else parts[-1] + ".pyi")
            text = with_text_signatures(found[0].read_text(), importlib.import_module(module))
            target.write_text(HEADER + text)
            print(f"gen_stubs: {target}")
    shutil.rmtree(out / "__pycache__", ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
