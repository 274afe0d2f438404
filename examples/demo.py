"""A short tour of vuv_evu_dirozu: what a memory session of an assistant looks like."""

import vuv_evu_dirozu


def main() -> None:
    print("vuv_evu_dirozu services:")
    for name in vuv_evu_dirozu.__all__:
        sub = getattr(vuv_evu_dirozu, name)
        api = ", ".join(getattr(sub, "__all__", [])) or "(no API yet)"
        print(f"  {name:7s} {api}")


if __name__ == "__main__":
    main()
