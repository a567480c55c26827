"""Writes a byte string as a C++ source file exposing it through one accessor.

Shared by the asset generators in this folder.
"""


def cpp_byte_array(comments, header, accessor, data, per_line=20):
    """Source text defining `std::span<const unsigned char> accessor()` over `data`.

    comments: lines placed at the top (without the leading //).
    header: the include path of the header that declares the accessor.
    """
    lines = [f"// {c}" for c in comments]
    lines += [
        f'#include "{header}"',
        "",
        "namespace kalvane::assets {",
        "namespace {",
        f"alignas(16) constexpr unsigned char kData[{len(data)}] = {{",
    ]
    for i in range(0, len(data), per_line):
        lines.append("    " + ",".join(str(b) for b in data[i:i + per_line]) + ",")
    lines += [
        "};",
        "}  // namespace",
        "",
        f"std::span<const unsigned char> {accessor}() {{ return {{kData, sizeof(kData)}}; }}",
        "",
        "}  // namespace kalvane::assets",
        "",
    ]
    return "\n".join(lines)
