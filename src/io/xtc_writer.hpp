// XTC writer: frames encoded with the standard compressed-coordinate scheme
// (frames of nine atoms or fewer stored uncompressed), written through a
// temporary name and a rename, followed by the ".offsets" sidecar the reader
// trusts (so the first read needs no header scan).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kalvane::io {

struct XtcFrameToWrite {
    const float* positions = nullptr;  // x, y, z per atom, in nanometres / `scale`
    std::array<float, 9> box{};        // box vectors a, b, c, nanometres
    float time = 0.0f;                 // picoseconds
    uint32_t step = 0;
};

// One encoded frame (header included) appended to `out`; positions are multiplied
// by `scale` (0.1 for Angstrom) in single precision to give nanometres. Throws
// XtcError when a coordinate times the precision does not fit a 32-bit integer or
// is not finite.
void encode_xtc_frame(const XtcFrameToWrite& frame, uint32_t natoms, float precision, float scale,
                      std::vector<unsigned char>& out);

// Writes all frames (encoded on worker threads, in order) and the offsets sidecar.
void write_xtc_file(const std::string& path, const std::vector<XtcFrameToWrite>& frames, uint32_t natoms,
                    float precision, float scale = 1.0f);

}  // namespace kalvane::io
