/*
 * Reads force-field XML files into one ForceField with libxml2's streaming reader. Reader owns the
 * open file and the xmlTextReader, feeds the file in through a read callback, keeps the first
 * parse or I/O error, and caches the current element's attributes until the next call to next().
 * parse_into walks a file's top-level elements and hands each section to a reader function that
 * consumes nodes up to that section's own end tag, so the main loop resumes after it; Include
 * elements recurse into parse_into with a stack of open files for cycle detection.
 * load_forcefields resolves each path, reads all files into one ForceField, then builds the name
 * indices and links one-residue patches to the templates they name.
 */
#include "forcefield/xml_parser.hpp"

#include <sys/stat.h>

#include <libxml/xmlreader.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>

#include "util/error.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace kalvane::forcefield {
namespace {

// Every failure in this file is a ParseError carrying one of these prefixes, or an IoError for the
// file itself.
[[noreturn]] void fail_missing(const std::string& what) {
    throw ParseError("Missing required attribute: " + what);
}
[[noreturn]] void fail_invalid(const std::string& what) { throw ParseError("Invalid attribute value: " + what); }

// Deleters so the FILE and the libxml2 reader are released on every exit, including when the
// constructor or a section reader throws.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct ReaderFree {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// Length of the Unicode whitespace character starting at s[i], or 0.
size_t whitespace_at(std::string_view s, size_t i) {
    // An ASCII byte counts when util::is_space accepts it or it is one of the control bytes 0x1c
    // to 0x1f; multi-byte sequences below are compared byte for byte as UTF-8.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (util::is_space(s[i]) || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f) ? 1 : 0;
    // Bytes past the end read as 0, so a sequence cut off at the end of the text never matches and
    // its bytes are kept as ordinary characters.
    auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;                     // U+0085, U+00A0
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;                        // U+1680
    if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
        return 3;                                                                         // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;                        // U+205F
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;                        // U+3000
    return 0;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0, i = 0;
    while (i < s.size()) {
        if (size_t w = whitespace_at(s, i)) {
            if (i > start) out.push_back(s.substr(start, i - start));
            i += w;
            start = i;
        } else {
            ++i;
        }
    }
    if (i > start) out.push_back(s.substr(start, i - start));
    return out;
}

class Reader {
public:
    // Opens the file itself and gives libxml2 only a read callback, so the parser gets bytes from
    // file_ and never opens the path on its own.
    explicit Reader(const std::string& path) {
        // The library's global state is set up once, before any concurrent use.
        static std::once_flag init;
        std::call_once(init, [] { xmlInitParser(); });
        // A NUL would silently cut the name short and open a different file.
        if (path.find('\0') != std::string::npos)
            throw ParseError("IO error: file name contained an unexpected NUL byte");
        // Cleared so the IoError carries fopen's own errno rather than a leftover value.
        errno = 0;
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) throw IoError(errno, path).with_prefix("IO error");
        path_ = path;
        std::setvbuf(file_.get(), nullptr, _IOFBF, 8192);
        // No network access and no external entities or DTDs are loaded.
        reader_.reset(xmlReaderForIO(&Reader::read_cb, nullptr, this, path.c_str(), nullptr,
                                     XML_PARSE_NONET));
        if (!reader_) throw ParseError("XML parsing error: cannot create the XML reader");
        // Both callbacks receive `this` as context, so a Reader must stay at one address while the
        // libxml2 reader is alive.
        xmlTextReaderSetStructuredErrorHandler(reader_.get(), &Reader::error_cb, this);
    }

    // Advances to the next node; false at end of file.
    bool next() {
        // Any move to another node drops the cached attributes, whose views point into the node
        // just left.
        attrs_loaded_ = false;
        const int rc = xmlTextReaderRead(reader_.get());
        if (rc == 1) return true;
        // 0 is the end of input, but still counts as failure when the error handler recorded a
        // message. A saved read errno takes precedence over the parse message, so an I/O failure
        // is reported as such.
        if (rc == 0 && error_.empty()) return false;
        if (io_errno_) throw IoError(io_errno_, path_).with_prefix("IO error");
        throw ParseError("XML parsing error: " + (error_.empty() ? std::string("malformed document") : error_));
    }

    int type() const { return xmlTextReaderNodeType(reader_.get()); }
    // Self-closing elements produce no end tag, so the section readers tell start tags, which wait
    // for an end, from empty elements, which are complete at once.
    bool is_start() const { return type() == XML_READER_TYPE_ELEMENT && !xmlTextReaderIsEmptyElement(reader_.get()); }
    bool is_empty_element() const {
        return type() == XML_READER_TYPE_ELEMENT && xmlTextReaderIsEmptyElement(reader_.get());
    }
    bool is_end() const { return type() == XML_READER_TYPE_END_ELEMENT; }
    // The root element is at depth 0, so force-field sections sit at depth 1.
    int depth() const { return xmlTextReaderDepth(reader_.get()); }
    bool is_text() const {
        const int t = type();
        return t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA || t == XML_READER_TYPE_WHITESPACE ||
               t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
    }
    std::string_view name() const {
        const xmlChar* n = xmlTextReaderConstName(reader_.get());
        return n ? std::string_view(reinterpret_cast<const char*>(n)) : std::string_view();
    }
    std::string value() const {
        const xmlChar* v = xmlTextReaderConstValue(reader_.get());
        return v ? std::string(reinterpret_cast<const char*>(v)) : std::string();
    }
    // Attribute lookups scan the current element's attribute list once; the
    // values are read straight from the node, without per-lookup copies.
    std::optional<std::string> attr(const char* name) const {
        // Returns a copy passed through util::utf8_lossy; nullopt only when the element has no
        // attribute of that name, since an empty value is still a value.
        if (!attrs_loaded_) load_attrs();
        for (const auto& [n, v] : attrs_)
            if (n == name) return util::utf8_lossy(v);
        return std::nullopt;
    }

private:
    // fread returning 0 without ferror is end of file and is passed on as 0; a read error sets
    // io_errno_ (EIO when errno is 0) and returns -1, which makes xmlTextReaderRead fail and
    // next() throw IoError.
    static int read_cb(void* ctx, char* buf, int len) {
        auto* self = static_cast<Reader*>(ctx);
        const size_t n = std::fread(buf, 1, static_cast<size_t>(len), self->file_.get());
        if (n == 0 && std::ferror(self->file_.get())) {
            self->io_errno_ = errno ? errno : EIO;
            return -1;
        }
        return static_cast<int>(n);
    }
    static void error_cb(void* ctx, xmlErrorPtr err) {
        auto* self = static_cast<Reader*>(ctx);
        // Warnings are ignored, and only the first error is kept; later ones never overwrite it.
        if (!err || err->level < XML_ERR_ERROR || !self->error_.empty()) return;
        std::string msg = err->message ? err->message : "unknown error";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        self->error_ = msg + " at line " + std::to_string(err->line);
    }

    // Fills attrs_ with name and value views for the current element; on text or end nodes it
    // stays empty, so attr returns nullopt there.
    void load_attrs() const {
        attrs_.clear();
        owned_.clear();
        attrs_loaded_ = true;
        xmlNodePtr node = xmlTextReaderCurrentNode(reader_.get());
        if (!node || node->type != XML_ELEMENT_NODE) return;
        for (xmlAttrPtr a = node->properties; a; a = a->next) {
            if (!a->name) continue;
            std::string_view name(reinterpret_cast<const char*>(a->name));
            bool seen = false;
            for (const auto& [n, v] : attrs_) seen = seen || n == name;
            if (seen) continue;  // the first attribute of a name wins
            const xmlNode* c = a->children;
            // A value made of one text node is viewed in place; anything else, such as entity
            // references or several children, is flattened by xmlNodeListGetString into a string
            // kept in owned_. A deque is used because appending to it never moves earlier strings,
            // so views taken before stay valid.
            if (c && !c->next && c->type == XML_TEXT_NODE && c->content) {
                attrs_.emplace_back(name, std::string_view(reinterpret_cast<const char*>(c->content)));
            } else {
                xmlChar* v = xmlNodeListGetString(node->doc, a->children, 1);
                owned_.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
                if (v) xmlFree(v);
                attrs_.emplace_back(name, std::string_view());
                attrs_.back().second = owned_.back();
            }
        }
    }

    // mutable because attr is const but loads this cache lazily, once per node.
    mutable std::vector<std::pair<std::string_view, std::string_view>> attrs_;
    mutable std::deque<std::string> owned_;
    mutable bool attrs_loaded_ = false;
    std::unique_ptr<FILE, FileCloser> file_;
    std::unique_ptr<xmlTextReader, ReaderFree> reader_;
    std::string error_;
    int io_errno_ = 0;
    std::string path_;
};

// ---- attribute helpers
// The atom type a per-atom parameter names, by type or else by class.
std::string type_or_class(const Reader& r) {
    // type is preferred when both are present.
    if (auto t = r.attr("type")) return std::move(*t);
    if (auto c = r.attr("class")) return std::move(*c);
    fail_missing("type or class");
}

std::string req(const Reader& r, const char* name) {
    auto v = r.attr(name);
    if (!v) fail_missing(name);
    return std::move(*v);
}

std::string req_either(const Reader& r, const char* a, const char* b) {
    if (auto v = r.attr(a)) return std::move(*v);
    if (auto v = r.attr(b)) return std::move(*v);
    fail_missing(std::string(a) + " or " + b);
}

// Gives an empty string instead of throwing when neither attribute is present.
std::string opt_either(const Reader& r, const char* a, const char* b) {
    if (auto v = r.attr(a)) return std::move(*v);
    if (auto v = r.attr(b)) return std::move(*v);
    return {};
}

// The attribute must exist and parse as f32; otherwise the read stops with the offending text in
// the message.
float req_f32(const Reader& r, const char* name) {
    std::string v = req(r, name);
    auto f = util::parse_f32(v);
    if (!f) fail_invalid("Cannot parse '" + v + "' as f32");
    return *f;
}

// Absent and unparsable values both give nullopt.
std::optional<float> opt_f32(const Reader& r, const char* name) {
    auto v = r.attr(name);
    if (!v) return std::nullopt;
    return util::parse_f32(*v);
}

// Clamps to uint32_t: NaN and values at or below 0 give 0, values from 4294967295 up give the
// maximum, others truncate toward zero, so 2.7 becomes 2.
uint32_t saturating_u32(float f) {
    if (std::isnan(f) || f <= 0.0f) return 0;
    if (f >= 4294967295.0f) return 4294967295u;
    return static_cast<uint32_t>(f);
}

// A residue bond end: a non-negative integer indexes the atoms read so far.
std::string resolve_atom_ref(const std::string& v, const ResidueTemplate& t, const char* what) {
    // With atoms N, CA, C read so far, "2" resolves to "C" and "3" throws, so numeric ends can
    // name only atoms listed before the bond. Text that does not parse as an integer is taken as
    // an atom name unchanged.
    if (auto idx = util::parse_u64(v)) {
        if (*idx >= t.atoms.size()) fail_invalid(std::string(what) + " index " + std::to_string(*idx) + " out of bounds");
        return t.atoms[*idx].name;
    }
    return v;
}

// Reads the unsuffixed term, then suffixes 1 to 6; a term is kept only when its periodicity, phase
// and k all parse, so periodicity2 without k2 adds nothing. Missing class or type attributes leave
// the field empty.
template <typename Torsion>
Torsion read_torsion(const Reader& r) {
    Torsion t;
    t.class1 = opt_either(r, "class1", "type1");
    t.class2 = opt_either(r, "class2", "type2");
    t.class3 = opt_either(r, "class3", "type3");
    t.class4 = opt_either(r, "class4", "type4");
    auto term = [&](const std::string& suffix) {
        auto p = opt_f32(r, ("periodicity" + suffix).c_str());
        auto ph = opt_f32(r, ("phase" + suffix).c_str());
        auto k = opt_f32(r, ("k" + suffix).c_str());
        if (p && ph && k) t.terms.push_back({saturating_u32(*p), *ph, *k});
    };
    term("");
    for (int n = 1; n <= 6; ++n) term(std::to_string(n));
    return t;
}

// ---- sections: each reads until its own end tag (or end of file)
template <typename Entry>
void read_section(Reader& r, std::string_view section, Entry&& on_entry) {
    // Every start or empty element before the section's end tag reaches on_entry, nested ones
    // included; the callbacks filter by name. End of file ends the loop without error.
    while (r.next()) {
        if (r.is_end() && r.name() == section) return;
        // An entry written with an explicit end tag (<Type ...></Type>) is the
        // same element as its self-closing form; its end tag is then skipped.
        if (r.is_empty_element() || r.is_start()) on_entry(r.name());
    }
}

void read_atom_types(Reader& r, ForceField& ff) {
    // class_name falls back from class to type to the type's own name.
    read_section(r, "AtomTypes", [&](std::string_view n) {
        if (n != "Type") return;
        AtomType t;
        t.name = req(r, "name");
        if (auto c = r.attr("class")) t.class_name = std::move(*c);
        else if (auto c2 = r.attr("type")) t.class_name = std::move(*c2);
        else t.class_name = t.name;
        t.element = r.attr("element").value_or("");
        t.mass = req_f32(r, "mass");
        t.charge = opt_f32(r, "charge");
        ff.atom_types.push_back(std::move(t));
    });
}

void read_residue(Reader& r, ForceField& ff) {
    ResidueTemplate t;
    t.name = req(r, "name");
    // An override value that does not parse leaves override_level empty rather than failing the
    // read.
    if (auto o = r.attr("override")) t.override_level = util::parse_u32(*o);
    auto child = [&](std::string_view n) {
        if (n == "Atom") {
            ResidueAtom a;
            a.name = req(r, "name");
            a.type = req(r, "type");
            a.charge = opt_f32(r, "charge");
            t.atoms.push_back(std::move(a));
        } else if (n == "Bond") {
            // The atomName1/atomName2 form wins when both are present; otherwise from and to are
            // both required and may be indices.
            auto a1 = r.attr("atomName1"), a2 = r.attr("atomName2");
            if (a1 && a2) {
                t.bonds.emplace_back(std::move(*a1), std::move(*a2));
            } else {
                std::string from = req(r, "from"), to = req(r, "to");
                std::string na = resolve_atom_ref(from, t, "Bond");
                std::string nb = resolve_atom_ref(to, t, "Bond");
                t.bonds.emplace_back(std::move(na), std::move(nb));
            }
        } else if (n == "ExternalBond") {
            if (auto a = r.attr("atomName")) t.external_bonds.push_back(std::move(*a));
            else t.external_bonds.push_back(resolve_atom_ref(req(r, "from"), t, "ExternalBond"));
        } else if (n == "AllowPatch") {
            t.allowed_patches.push_back(req(r, "name"));
        } else if (n == "VirtualSite") {
            // Virtual sites are only counted here; load_forcefields reports the total once.
            ++ff.template_virtual_sites;
        }
    };
    read_section(r, "Residue", child);
    // Stored after its end tag has been consumed, so the caller's loop resumes after the Residue
    // element.
    ff.residue_templates.push_back(std::move(t));
}

void read_patch(Reader& r, ForceField& ff) {
    ResiduePatch p;
    p.name = req(r, "name");
    // residues must parse as an integer of at least 1; zero or junk fails the read, while an
    // absent attribute keeps 1.
    if (auto n = r.attr("residues")) {
        auto v = util::parse_u32(*n);
        if (!v || *v == 0) fail_invalid("Cannot parse '" + *n + "' as a residue count");
        p.residues = *v;
    }
    // type is optional in patch atoms, empty when absent, unlike template atoms.
    auto atom = [&] {
        ResidueAtom a;
        a.name = req(r, "name");
        a.type = r.attr("type").value_or("");
        a.charge = opt_f32(r, "charge");
        return a;
    };
    read_section(r, "Patch", [&](std::string_view n) {
        if (n == "AddAtom") p.add_atoms.push_back(atom());
        else if (n == "ChangeAtom") p.change_atoms.push_back(atom());
        else if (n == "RemoveAtom") p.remove_atoms.push_back(req(r, "name"));
        else if (n == "AddBond") p.add_bonds.emplace_back(req(r, "atomName1"), req(r, "atomName2"));
        else if (n == "RemoveBond") p.remove_bonds.emplace_back(req(r, "atomName1"), req(r, "atomName2"));
        else if (n == "AddExternalBond") p.add_external_bonds.push_back(req(r, "atomName"));
        else if (n == "RemoveExternalBond") p.remove_external_bonds.push_back(req(r, "atomName"));
        else if (n == "ApplyToResidue") p.apply_to.push_back(req(r, "name"));
    });
    ff.patches.push_back(std::move(p));
}

// Only start-tag Patch elements are read; read_patch consumes through the Patch end tag, so this
// loop sees only what lies between patches.
void read_patches(Reader& r, ForceField& ff) {
    while (r.next()) {
        if (r.is_end() && r.name() == "Patches") return;
        if (r.is_start() && r.name() == "Patch") read_patch(r, ff);
    }
}

void read_residues(Reader& r, ForceField& ff) {
    while (r.next()) {
        if (r.is_end() && r.name() == "Residues") return;
        if (r.is_start() && r.name() == "Residue") read_residue(r, ff);
    }
}

// The maps of one file's CMAP section. A later section of the same file
// replaces the earlier one; the maps of files read before this one (includes,
// several files) stay, and this file's map indices follow theirs.
struct CmapBase {
    // Map and torsion counts of ff.cmap when the current file began; read_cmap truncates back to
    // them.
    size_t maps = 0, torsions = 0;
};

void read_cmap(Reader& r, ForceField& ff, const CmapBase& base) {
    CMAPData data;
    while (r.next()) {
        if (r.is_end() && r.name() == "CMAPTorsionForce") break;
        if (r.is_start() && r.name() == "Map") {
            std::string text;
            // Map text may arrive as several text, CDATA or whitespace nodes; they are joined
            // before splitting.
            while (r.next()) {
                if (r.is_end() && r.name() == "Map") break;
                if (r.is_text()) text += r.value();
            }
            CMAPGrid g;
            // Tokens that do not parse as floats are dropped rather than failing the read.
            for (std::string_view token : split_unicode_whitespace(text))
                if (auto f = util::parse_f32(token)) g.energies.push_back(*f);
            // The edge length is the floor of the square root of the value count: 576 values give
            // 24.
            g.size = static_cast<size_t>(std::floor(std::sqrt(static_cast<double>(g.energies.size()))));
            data.maps.push_back(std::move(g));
        } else if ((r.is_empty_element() || r.is_start()) && r.name() == "Torsion") {
            CMAPTorsion t;
            t.class1 = req_either(r, "class1", "type1");
            t.class2 = req_either(r, "class2", "type2");
            t.class3 = req_either(r, "class3", "type3");
            t.class4 = req_either(r, "class4", "type4");
            t.class5 = req_either(r, "class5", "type5");
            std::string m = req(r, "map");
            auto idx = util::parse_u32(m);
            if (!idx) fail_invalid("Cannot parse '" + m + "' as u32");
            t.map_index = *idx;
            data.torsions.push_back(std::move(t));
        }
    }
    // A section without any Map leaves ff.cmap as it was, its torsions included.
    if (data.maps.empty()) return;
    // Nothing from earlier files: this section replaces ff.cmap whole, including any earlier
    // section of this same file.
    if (!ff.cmap || base.maps == 0) {
        ff.cmap = std::move(data);
        return;
    }
    // Cut back to the earlier files' entries, dropping an earlier section of this file, then
    // append with map indices shifted: after an include with 2 maps, this file's map 0 becomes 2.
    ff.cmap->maps.resize(base.maps);
    ff.cmap->torsions.resize(base.torsions);
    for (auto& g : data.maps) ff.cmap->maps.push_back(std::move(g));
    for (auto& t : data.torsions) {
        t.map_index += base.maps;
        ff.cmap->torsions.push_back(std::move(t));
    }
}

// "dir/protein.xml" gives "protein"; a path with no stem, one that throws, or a stem that is not
// valid UTF-8 gives "unknown".
std::string file_stem(const std::string& path) {
    std::string stem;
    try {
        stem = std::filesystem::path(path).stem().string();
    } catch (...) {
        stem.clear();
    }
    if (stem.empty() || !util::valid_utf8(stem)) stem = "unknown";
    return stem;
}

// Identity of a file for cycle detection: its canonical path when it exists.
std::string file_identity(const std::string& path) {
    // weakly_canonical makes "a/../b.xml" and "b.xml" from the same folder one identity; on error
    // the path is used as written.
    std::error_code ec;
    auto canon = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
    return ec ? path : canon.string();
}

// A section the parameters have no place for (Urey-Bradley terms, custom
// forces, scripts, extra points...): read past, counted, and named in
// `unsupported` so that parameterisation can say once what it leaves out.
void skip_unsupported(Reader& r, ForceField& ff) {
    // Called on the section's start or empty element; it consumes through the matching end tag and
    // adds one line to ff.unsupported.
    const std::string section(r.name());
    // Script sections are skipped unread and noted without a count.
    if (section.ends_with("Script")) {
        // Scripts are code to run, which reading a file never does.
        if (r.is_start())
            while (r.next())
                if (r.is_end() && r.name() == section) break;
        ff.unsupported.push_back(section + " (code in the file, not run)");
        return;
    }
    size_t entries = 0;
    if (r.is_start()) {
        // depth counts open children of the section: a child start tag opening at depth 0 is an
        // entry, and empty elements count only at depth 0, so grandchildren are not entries.
        // <X><PerBondParameter/><Bond/><Bond/></X> gives "X (2 entries)".
        int depth = 0;
        while (r.next()) {
            // Requiring depth 0 keeps a nested element of the same name from ending the section
            // early.
            if (r.is_end() && r.name() == section && depth == 0) break;
            // These fail the read wherever they stand.
            if (r.is_start() && (r.name() == "MultipoleForce" || r.name() == "AmoebaMultipoleForce"))
                throw ParseError("Feature not implemented: MultipoleForce (AMOEBA) is not yet supported");
            if (r.is_start() && r.name() == "AmoebaVdwForce")
                throw ParseError("Feature not implemented: AmoebaVdwForce is not yet supported");
            // Declarations of per-term parameters are not terms.
            const bool declaration = r.name().ends_with("Parameter") || r.name() == "UseAttributeFromResidue";
            if (r.is_start()) {
                if (depth++ == 0 && !declaration) ++entries;
            } else if (r.is_end()) {
                --depth;
            } else if (r.is_empty_element() && depth == 0 && !declaration) {
                ++entries;
            }
        }
    }
    ff.unsupported.push_back(section + " (" + std::to_string(entries) + " entries)");
}

// A CustomTorsionForce whose energy is the harmonic improper of CHARMM files,
// k*(theta-theta0)^2 (spaces aside), without global parameters of its own.
bool harmonic_torsion(const Reader& r) {
    // Whitespace is stripped and the rest compared exactly, so the same energy written in another
    // form is not recognised, and the section is then skipped and counted as unsupported.
    auto energy = r.attr("energy");
    if (!energy) return false;
    std::string e;
    for (char c : *energy)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') e += c;
    return e == "k*(theta-theta0)^2";
}

// Its Improper entries (k, theta0) become harmonic impropers; any other entry
// (Proper, GlobalParameter) is named among the unrepresented terms.
void read_harmonic_impropers(Reader& r, ForceField& ff) {
    // Custom torsions are ordered the CHARMM way unless the file says otherwise.
    std::string ordering = r.attr("ordering").value_or("charmm");
    // The same four orderings as PeriodicTorsionForce; an unknown one fails the whole read. When
    // the attribute is absent, charmm is used here rather than default.
    if (ordering != "default" && ordering != "amber" && ordering != "charmm" && ordering != "smirnoff")
        fail_invalid("unknown improper ordering '" + ordering + "'");
    size_t other = 0;
    read_section(r, "CustomTorsionForce", [&](std::string_view e) {
        if (e == "Improper") {
            ImproperTorsionParam t;
            t.class1 = opt_either(r, "class1", "type1");
            t.class2 = opt_either(r, "class2", "type2");
            t.class3 = opt_either(r, "class3", "type3");
            t.class4 = opt_either(r, "class4", "type4");
            // Stored as a single term with periodicity 0, phase theta0 and k; a braced list
            // evaluates left to right, so a missing theta0 is the one reported.
            t.terms.push_back({0, req_f32(r, "theta0"), req_f32(r, "k")});
            t.ordering = ordering;
            ff.harmonic_impropers.push_back(std::move(t));
        } else if (e != "PerTorsionParameter") {
            ++other;
        }
    });
    if (other) ff.unsupported.push_back("CustomTorsionForce (" + std::to_string(other) + " entries)");
}

// Names that parse_into handles or rejects itself at depth 1; any other depth-1 element goes to
// skip_unsupported. Include is listed so that a start-tag Include is not swallowed as unknown.
bool known_section(std::string_view n) {
    static constexpr std::string_view kKnown[] = {
        "Info",          "AtomTypes",         "Residues",           "Patches",          "Include",
        "HarmonicBondForce", "HarmonicAngleForce", "PeriodicTorsionForce", "NonbondedForce", "GBSAOBCForce",
        "CMAPTorsionForce", "LennardJonesForce", "MultipoleForce",   "AmoebaMultipoleForce", "AmoebaVdwForce",
        "AmoebaUreyBradleyForce"};
    for (auto k : kKnown)
        if (n == k) return true;
    return false;
}

void parse_into(const std::string& path, ForceField& ff, std::vector<std::string>& stack);

// <Include file="..."/>: the file is read at this point, its path taken
// relative to the folder of the including file.
void read_include(const Reader& r, const std::string& including, ForceField& ff, std::vector<std::string>& stack) {
    // A relative file is taken from the including file's folder, not the working directory or the
    // search folders: "ff/main.xml" including "water.xml" reads "ff/water.xml".
    std::string file = req(r, "file");
    std::filesystem::path p(file);
    if (p.is_relative()) p = std::filesystem::path(including).parent_path() / p;
    parse_into(p.string(), ff, stack);
}

void parse_into(const std::string& path, ForceField& ff, std::vector<std::string>& stack) {
    // The stack holds only the chain of files currently open, so a file included twice one after
    // another is read twice, while a file that includes itself, directly or through others, fails.
    const std::string id = file_identity(path);
    if (std::find(stack.begin(), stack.end(), id) != stack.end())
        throw ParseError("Invalid attribute value: Include cycle: " + path + " includes itself");
    Reader r(path);
    stack.push_back(id);
    // Taken before any section of this file is read, so read_cmap can tell this file's maps from
    // those already present.
    const CmapBase cmap_base{ff.cmap ? ff.cmap->maps.size() : 0, ff.cmap ? ff.cmap->torsions.size() : 0};

    while (r.next()) {
        // A self-closing Include is honoured at any depth; a start-tag Include reaches the branch
        // below.
        if (r.is_empty_element() && r.name() == "Include") {
            read_include(r, path, ff, stack);
            continue;
        }
        // Only a top-level CustomTorsionForce whose energy matches becomes harmonic impropers; any
        // other CustomTorsionForce is not a known section and is skipped and counted.
        if (r.is_start() && r.depth() == 1 && r.name() == "CustomTorsionForce" && harmonic_torsion(r)) {
            read_harmonic_impropers(r, ff);
            continue;
        }
        // Sections of the force field itself that this model cannot hold.
        if ((r.is_start() || r.is_empty_element()) && r.depth() == 1 && !known_section(r.name())) {
            // Empty elements of unknown name are recorded too, with 0 entries.
            skip_unsupported(r, ff);
            continue;
        }
        // Known sections without a reader, such as Info, fall through: this loop walks their
        // children and ignores them unless one bears a section name.
        if (!r.is_start()) continue;
        const std::string_view n = r.name();
        if (n == "Include") {
            read_include(r, path, ff, stack);
        } else if (n == "AtomTypes") {
            read_atom_types(r, ff);
        } else if (n == "Residues") {
            read_residues(r, ff);
        } else if (n == "Patches") {
            read_patches(r, ff);
        } else if (n == "HarmonicBondForce") {
            read_section(r, "HarmonicBondForce", [&](std::string_view e) {
                if (e != "Bond") return;
                HarmonicBondParam b;
                b.class1 = req_either(r, "class1", "type1");
                b.class2 = req_either(r, "class2", "type2");
                b.k = req_f32(r, "k");
                b.length = req_f32(r, "length");
                ff.harmonic_bonds.push_back(std::move(b));
            });
        } else if (n == "HarmonicAngleForce") {
            read_section(r, "HarmonicAngleForce", [&](std::string_view e) {
                if (e != "Angle") return;
                HarmonicAngleParam a;
                a.class1 = req_either(r, "class1", "type1");
                a.class2 = req_either(r, "class2", "type2");
                a.class3 = req_either(r, "class3", "type3");
                a.k = req_f32(r, "k");
                a.angle = req_f32(r, "angle");
                ff.harmonic_angles.push_back(std::move(a));
            });
        } else if (n == "AmoebaUreyBradleyForce") {
            read_section(r, "AmoebaUreyBradleyForce", [&](std::string_view e) {
                if (e != "UreyBradley") return;
                UreyBradleyParam u;
                u.class1 = req_either(r, "class1", "type1");
                u.class2 = req_either(r, "class2", "type2");
                u.class3 = req_either(r, "class3", "type3");
                u.k = req_f32(r, "k");
                u.d = req_f32(r, "d");
                ff.urey_bradleys.push_back(std::move(u));
            });
        } else if (n == "PeriodicTorsionForce") {
            // The ordering applies to every Improper of this section and is checked before any
            // entry is read.
            std::string ordering = r.attr("ordering").value_or("default");
            if (ordering != "default" && ordering != "amber" && ordering != "charmm" && ordering != "smirnoff")
                fail_invalid("unknown improper ordering '" + ordering + "'");
            read_section(r, "PeriodicTorsionForce", [&](std::string_view e) {
                if (e == "Proper") {
                    ff.proper_torsions.push_back(read_torsion<ProperTorsionParam>(r));
                } else if (e == "Improper") {
                    ff.improper_torsions.push_back(read_torsion<ImproperTorsionParam>(r));
                    ff.improper_torsions.back().ordering = ordering;
                }
            });
        } else if (n == "NonbondedForce") {
            // Each NonbondedForce section sets both scales, falling back to 0.5 and 0.833333 when
            // an attribute is absent, so the last section read decides them.
            ff.lj14scale = opt_f32(r, "lj14scale").value_or(0.5f);
            ff.coulomb14scale = opt_f32(r, "coulomb14scale").value_or(0.833333f);
            read_section(r, "NonbondedForce", [&](std::string_view e) {
                if (e == "Atom") {
                    NonbondedParam p;
                    p.atom_type = type_or_class(r);
                    auto q = opt_f32(r, "charge");
                    p.has_charge = q.has_value();
                    // An absent charge is stored as 0 with has_charge false, so it can be told
                    // apart from an explicit 0.
                    p.charge = q.value_or(0.0f);
                    p.sigma = req_f32(r, "sigma");
                    p.epsilon = req_f32(r, "epsilon");
                    ff.nonbonded_params.push_back(std::move(p));
                } else if (e == "Exception") {
                    NonbondedException x;
                    x.type1 = req(r, "type1");
                    x.type2 = req(r, "type2");
                    x.charge_prod = req_f32(r, "chargeProd");
                    x.sigma = req_f32(r, "sigma");
                    x.epsilon = req_f32(r, "epsilon");
                    ff.nonbonded_exceptions.push_back(std::move(x));
                }
            });
        } else if (n == "GBSAOBCForce") {
            read_section(r, "GBSAOBCForce", [&](std::string_view e) {
                if (e != "Atom") return;
                GBSAOBCParam g;
                g.atom_type = req(r, "type");
                g.radius = req_f32(r, "radius");
                g.scale = req_f32(r, "scale");
                ff.gbsa_obc_params.push_back(std::move(g));
            });
        } else if (n == "CMAPTorsionForce") {
            read_cmap(r, ff, cmap_base);
        } else if (n == "LennardJonesForce") {
            // Kept apart from lj14scale, with 1.0 when the attribute is absent; the last
            // LennardJonesForce section read decides it.
            ff.lj_force_14scale = opt_f32(r, "lj14scale").value_or(1.0f);
            read_section(r, "LennardJonesForce", [&](std::string_view e) {
                if (e == "Atom") {
                    LennardJonesParam p;
                    p.atom_type = type_or_class(r);
                    p.sigma = req_f32(r, "sigma");
                    p.epsilon = req_f32(r, "epsilon");
                    p.sigma14 = opt_f32(r, "sigma14");
                    p.epsilon14 = opt_f32(r, "epsilon14");
                    ff.lennard_jones.push_back(std::move(p));
                } else if (e == "NBFixPair") {
                    NBFixPair x;
                    // NBFix pairs prefer type over class, the reverse of the class-first order of
                    // the bonded terms.
                    x.type1 = req_either(r, "type1", "class1");
                    x.type2 = req_either(r, "type2", "class2");
                    x.sigma = req_f32(r, "sigma");
                    x.epsilon = req_f32(r, "epsilon");
                    ff.nbfix_pairs.push_back(std::move(x));
                }
            });
        } else if (n == "MultipoleForce" || n == "AmoebaMultipoleForce") {
            // A top-level start tag of these sections fails the whole read; their self-closing
            // form is passed over by the start-tag check above.
            throw ParseError("Feature not implemented: MultipoleForce (AMOEBA) is not yet supported");
        } else if (n == "AmoebaVdwForce") {
            throw ParseError("Feature not implemented: AmoebaVdwForce is not yet supported");
        }
    }
    stack.pop_back();
}

}  // namespace

// Goes through load_forcefields, so a single file gets the same naming, include handling and index
// building as a list.
ForceField parse_forcefield_xml(const std::string& path) { return load_forcefields({path}); }

std::string resolve_forcefield_path(const std::string& path, const std::vector<std::string>& search_dirs) {
    std::error_code ec;
    // A path that exists is used as given; one containing NUL is also returned unchanged and is
    // rejected when Reader opens it.
    if (path.find('\0') != std::string::npos || std::filesystem::exists(path, ec)) return path;
    const std::filesystem::path p(path);
    // Only relative paths are looked up in the search folders, in the given order; the first
    // regular file found wins.
    if (p.is_relative())
        for (const auto& dir : search_dirs) {
            auto candidate = std::filesystem::path(dir) / p;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
        }
    std::string hint;
    if (p.is_relative()) {
        if (search_dirs.empty()) hint = "; OpenMM is not installed, so the name was not looked up among its force fields";
        else hint = "; not among OpenMM's force fields (" + search_dirs.front() + ") either";
    }
    struct stat st {};
    // When stat succeeds, so no errno is available, ENOENT is reported.
    const int err = ::stat(path.c_str(), &st) != 0 ? errno : ENOENT;  // ENOENT, or ENOTDIR through a file
    throw IoError("IO error: " + os_error_text(err) + ": " + path + hint, err, path);
}

ForceField load_forcefields(const std::vector<std::string>& paths, const std::vector<std::string>& search_dirs) {
    std::string name;
    // Stems are joined with "+": protein.xml and water.xml give "protein+water".
    for (const auto& p : paths) name += (name.empty() ? "" : "+") + file_stem(p);
    ForceField ff = ForceField::make(name.empty() ? std::string("unknown") : name);
    std::vector<std::string> stack;
    // Files are read in the given order into one ForceField, each resolved first; later files
    // append to the same vectors.
    for (const auto& p : paths) parse_into(resolve_forcefield_path(p, search_dirs), ff, stack);
    if (ff.template_virtual_sites)
        ff.unsupported.push_back("VirtualSite (" + std::to_string(ff.template_virtual_sites) +
                                 " in residue templates)");
    // Built after every file is read, so a name defined in a later file wins.
    ff.build_indices();
    // A one-residue patch may name its residues itself instead of being named by them.
    for (const auto& patch : ff.patches)
        if (patch.residues == 1)
            for (const auto& res : patch.apply_to)
                if (auto it = ff.residue_index.find(res); it != ff.residue_index.end()) {
                    // Adds the patch to the named template's allowed list unless already there;
                    // this needs residue_index, so it follows build_indices. Residue names without
                    // a template are ignored.
                    auto& allowed = ff.residue_templates[it->second].allowed_patches;
                    if (std::find(allowed.begin(), allowed.end(), patch.name) == allowed.end())
                        allowed.push_back(patch.name);
                }
    LOG_DEBUG("kalvane::forcefield::xml_parser", "Loaded force field ", ff.name, ": ", ff.atom_types.size(), " atom types, ",
              ff.residue_templates.size(), " residue templates");
    return ff;
}

}  // namespace kalvane::forcefield
