/*
 * Reads a four-part version out of an ELF executable without running it. ReadFileVersionInfo maps
 * the file, checks the ELF identification, has NoteAreas collect the places where notes may lie,
 * and searches these in turn with FindInArea until one yields the note. The areas are only offsets
 * into the mapping, so the mapping must outlive the search. A file without the note gives an empty
 * result and an error number, while a note that is too short throws.
 */
#include "platform/VersionInfo.h"

#include "platform/Error.h"

#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kelvaro {

namespace {

// A read-only mapping of the whole file: every read below checks its bounds
// against the file's size, so a truncated or crafted file cannot lead us
// outside it.
class TMappedFile {
public:
    explicit TMappedFile(const QString& path)
    {
        const QByteArray name = QFile::encodeName(path);
        // O_NONBLOCK: opening a FIFO must not hang the caller.
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error_ = errno;
        } else if (S_ISDIR(st.st_mode)) {
            // Opening a directory for reading succeeds, so the error number is set by hand.
            error_ = EISDIR;
        } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
            // mmap refuses a length of zero, so an empty file never gets here; like a FIFO it
            // keeps size 0 and error 0, and the first Read then fails. The mapping stays valid
            // after the descriptor is closed.
            void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                error_ = errno;
            } else {
                data_ = static_cast<const uchar*>(p);
                size_ = size_t(st.st_size);
            }
        }
        ::close(fd);
    }
    ~TMappedFile()
    {
        if (data_)
            ::munmap(const_cast<uchar*>(data_), size_);
    }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    int error() const { return error_; }
    size_t size() const { return size_; }

    bool Contains(quint64 offset, quint64 length) const
    {
        // Subtracting instead of adding keeps huge offsets from wrapping round: with size 100,
        // offset 96 and length 8, the test 8 <= 4 fails.
        return offset <= size_ && length <= size_ - offset;
    }
    template <class T> bool Read(quint64 offset, T& out) const
    {
        if (!Contains(offset, sizeof(T)))
            return false;
        // Copied because an offset in the file need not suit the alignment of T.
        std::memcpy(&out, data_ + offset, sizeof(T));
        return true;
    }
    const uchar* At(quint64 offset) const { return data_ + offset; }

private:
    const uchar* data_ = nullptr;
    size_t size_ = 0;
    int error_ = 0;
};

struct TNoteArea {
    quint64 offset;
    quint64 size;
    quint64 align;
};

// align must be a power of two: with 4, 13 becomes 16 and 16 stays.
quint64 AlignUp(quint64 v, quint64 align)
{
    return (v + align - 1) & ~(align - 1);
}

// Looks through one area of notes for ours; fills info and returns true when found.
bool FindInArea(const TMappedFile& file, const TNoteArea& area, TFixedFileInfo& info, const QString& path)
{
    if (!file.Contains(area.offset, area.size))
        return false;
    // Any other value, 0 and 1 included, counts as 4.
    const quint64 align = area.align == 8 ? 8 : 4;
    const quint64 end = area.offset + area.size;
    quint64 pos = area.offset;
    while (pos + 12 <= end) {
        quint32 header[3];
        file.Read(pos, header);
        // The header holds name size, description size and type. For a note at offset 100 with
        // align 4, name size 8 and description size 16, nameAt is 112, descAt 120 and next 136.
        const quint64 nameAt = pos + 12;
        const quint64 descAt = AlignUp(nameAt + header[0], align);
        const quint64 next = AlignUp(descAt + header[1], align);
        // This also proves that the name lies inside the area, which At does not check.
        if (descAt + header[1] > end)
            return false;
        // sizeof counts the terminating zero, so the name size must be 8.
        if (header[0] == sizeof(kVersionNoteName) && header[2] == kVersionNoteType &&
            std::memcmp(file.At(nameAt), kVersionNoteName, sizeof(kVersionNoteName)) == 0) {
            quint32 desc[4];
            if (header[1] < sizeof(desc))
                throw EError(
                    QStringLiteral("The version information of \"%1\" has no fixed part.").arg(path));
            file.Read(descAt, desc);
            info = {desc[0], desc[1], desc[2], desc[3]};
            return true;
        }
        pos = next;
    }
    return false;
}

// Note areas from the section table and, for files whose section table was
// removed, from the program headers.
template <class Ehdr, class Shdr, class Phdr> std::vector<TNoteArea> NoteAreas(const TMappedFile& file)
{
    std::vector<TNoteArea> areas;
    Ehdr eh;
    if (!file.Read(0, eh))
        return areas;
    // The loop steps by sizeof(Shdr), so a table with another entry size is skipped.
    if (eh.e_shentsize == sizeof(Shdr)) {
        for (quint64 i = 0; i < eh.e_shnum; ++i) {
            Shdr sh;
            if (!file.Read(eh.e_shoff + i * sizeof(Shdr), sh))
                break;
            if (sh.sh_type == SHT_NOTE)
                areas.push_back({sh.sh_offset, sh.sh_size, sh.sh_addralign});
        }
    }
    // These may be the same notes again, which does no harm, as the search stops at the first
    // match.
    if (eh.e_phentsize == sizeof(Phdr)) {
        for (quint64 i = 0; i < eh.e_phnum; ++i) {
            Phdr ph;
            if (!file.Read(eh.e_phoff + i * sizeof(Phdr), ph))
                break;
            if (ph.p_type == PT_NOTE)
                areas.push_back({ph.p_offset, ph.p_filesz, ph.p_align});
        }
    }
    return areas;
}

} // namespace

std::optional<TFixedFileInfo> ReadFileVersionInfo(const QString& path, int* errorCode)
{
    auto fail = [errorCode](int code) -> std::optional<TFixedFileInfo> {
        if (errorCode)
            *errorCode = code;
        return std::nullopt;
    };

    TMappedFile file(path);
    if (file.error() != 0)
        return fail(file.error());

    unsigned char ident[EI_NIDENT];
    if (!file.Read(0, ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return fail(kNoVersionInfoError);
    // Only files of this machine's byte order carry a note we wrote.
    const unsigned char nativeData =
        QSysInfo::ByteOrder == QSysInfo::LittleEndian ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != nativeData)
        return fail(kNoVersionInfoError);

    std::vector<TNoteArea> areas;
    if (ident[EI_CLASS] == ELFCLASS64)
        areas = NoteAreas<Elf64_Ehdr, Elf64_Shdr, Elf64_Phdr>(file);
    else if (ident[EI_CLASS] == ELFCLASS32)
        areas = NoteAreas<Elf32_Ehdr, Elf32_Shdr, Elf32_Phdr>(file);

    TFixedFileInfo info;
    for (const TNoteArea& area : areas) {
        if (FindInArea(file, area, info, path))
            return info;
    }
    return fail(kNoVersionInfoError);
}

QString FileVersionString(const TFixedFileInfo& info)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(info.fileVersionMS >> 16)
        .arg(info.fileVersionMS & 0xFFFF)
        .arg(info.fileVersionLS >> 16)
        .arg(info.fileVersionLS & 0xFFFF);
}

} // namespace kelvaro
