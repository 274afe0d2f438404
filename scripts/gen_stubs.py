"""Writes the type stubs of the built extension into a package folder:
    gen_stubs.py OUT_DIR vuv_evu_dirozu vuv_evu_dirozu.embed ...
Each module's stub comes from mypy's stubgen, which reads the text signatures and
docstrings of the imported module; the parent module becomes OUT_DIR/__init__.pyi and
vuv_evu_dirozu.X becomes OUT_DIR/X.pyi. Run through `make stubs` and commit the result."""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HEADER = "# Generated from the built module by `make stubs` (scripts/gen_stubs.py); do not edit.\n"


def main(out_dir: str, modules: list[str]) -> None:
    out = Path(out_dir)
    with tempfile.TemporaryDirectory() as tmp:
        args = [sys.executable, "-m", "mypy.stubgen", "--include-docstrings", "-o", tmp]
        for module in modules:
            args += ["-m", module]
        subprocess.run(args, check=True)
        for module in modules:
            parts = module.split(".")
            found = [p for p in (Path(tmp, *parts).with_suffix(".pyi"), Path(tmp, *parts, "__init__.pyi")) if p.exists()]
            if not found:
                raise SystemExit(f"gen_stubs: stubgen wrote no stub for {module}")
            target = out / ("__init__.pyi" if len(parts) == 1 else parts[-1] + ".pyi")
            text = found[0].read_text()
            target.write_text(HEADER + text)
            print(f"gen_stubs: {target}")
    shutil.rmtree(out / "__pycache__", ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
