// The PE file under test: its bytes through one descriptor (or a buffer), where its certificate
// table lies, and the Authenticode digest over everything else.
#include "KelvoAuthenticodeParts.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace kelvo::codesign {

#ifndef _WIN32
// Seal compares this snapshot of device, inode, size and both timestamps with the one taken at
// open, so a file replaced, truncated or rewritten in between is caught.
TFileIdentity Identity(const struct stat& St) {
    return TFileIdentity{uint64_t(St.st_dev),         uint64_t(St.st_ino),
                         int64_t(St.st_size),         int64_t(St.st_mtim.tv_sec),
                         int64_t(St.st_mtim.tv_nsec), int64_t(St.st_ctim.tv_sec),
                         int64_t(St.st_ctim.tv_nsec)};
}
#endif

#ifndef _WIN32
TFileSource::~TFileSource() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TFileSource::Open(const std::string& FileName) {
    // Non-blocking, so that a FIFO put in the file's place cannot stall the worker.
    FFd = ::open(FileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // O_NOFOLLOW refuses a symbolic link at the name, and S_ISREG refuses devices, directories and
    // FIFOs. On failure the descriptor may still be open; the destructor closes it.
    if (FFd < 0 || ::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    // Size comes from this snapshot, so bytes appended after open are never read.
    FStart = Identity(st);
    return true;
}

uint64_t TFileSource::Size() const {
    return uint64_t(FStart.Size);
}

bool TFileSource::Read(uint64_t Offset, void* Buf, size_t Len) {
    // Written as a subtraction so that Offset + Len cannot overflow: with Size 100 and Offset 90,
    // Len 20 fails because 20 > 10.
    if (Offset > Size() || Len > Size() - Offset)
        return false;
    auto* p = static_cast<char*>(Buf);
    while (Len > 0) {
        // pread keeps no shared file position; short reads loop, and 0 (the file shrank) fails.
        const ssize_t n = ::pread(FFd, p, Len, off_t(Offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        Offset += uint64_t(n);
        Len -= size_t(n);
    }
    return true;
}

TTrustResult TFileSource::Seal(TTrustResult Result) {
    struct stat st {};
    // Any write or chmod since open changes ctime, so the identity no longer matches.
    if (::fstat(FFd, &st) != 0 || Identity(st) != FStart)
        return Invalid(kChanged);
    // Write bits are dropped, so 0644 becomes 0444. The second fstat records the ctime after the
    // chmod, which is what Checked must hold.
    if (::fchmod(FFd, st.st_mode & 07555 & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) != 0 ||
        ::fstat(FFd, &st) != 0)
        return Invalid(kCannotProtect);
    Result.Checked = Identity(st);
    return Result;
}
#else
TFileSource::~TFileSource() = default;

bool TFileSource::Open(const std::string& FileName) {
    FIn.open(FileName, std::ios::binary);
    if (!FIn)
        return false;
    FIn.seekg(0, std::ios::end);
    const std::streamoff end = FIn.tellg();
    if (!FIn || end < 0)
        return false;
    FSize = uint64_t(end);
    return true;
}

uint64_t TFileSource::Size() const {
    return FSize;
}

bool TFileSource::Read(uint64_t Offset, void* Buf, size_t Len) {
    if (Offset > FSize || Len > FSize - Offset)
        return false;
    // Clears the eof or fail state a previous read left, which would otherwise make seekg and read
    // do nothing.
    FIn.clear();
    FIn.seekg(std::streamoff(Offset));
    FIn.read(static_cast<char*>(Buf), std::streamsize(Len));
    return FIn && uint64_t(FIn.gcount()) == Len;
}

TTrustResult TFileSource::Seal(TTrustResult Result) {
    return Result;
}
#endif

TParse ParsePe(TSource& Src, TPeLayout& Layout) {
    const uint64_t size = Src.Size();
    uint8_t dos[64];
    if (size < sizeof dos)
        return TParse::Malformed;
    if (!Src.Read(0, dos, sizeof dos))
        return TParse::ReadError;
    if (dos[0] != 'M' || dos[1] != 'Z')
        return TParse::Malformed;

    // e_lfanew, the offset of the PE signature; held as 64-bit so that pe + 24 cannot wrap.
    const uint64_t pe = Le32(dos + 0x3c);
    uint8_t coff[24]; // "PE\0\0" and the COFF file header
    if (pe + sizeof coff > size)
        return TParse::Malformed;
    if (!Src.Read(pe, coff, sizeof coff))
        return TParse::ReadError;
    if (std::memcmp(coff, "PE\0\0", 4) != 0)
        return TParse::Malformed;
    // The section count sits at COFF offset 6 and the optional-header size at 20, each counted
    // from the signature.
    const uint64_t sections = Le16(coff + 6);
    const uint64_t optSize = Le16(coff + 20);
    const uint64_t opt = pe + sizeof coff;
    // At least the 2-byte magic read by the switch below.
    if (optSize < 2 || opt + optSize > size)
        return TParse::Malformed;
    std::vector<uint8_t> oh(optSize);
    if (!Src.Read(opt, oh.data(), oh.size()))
        return TParse::ReadError;

    uint64_t countOff = 0;
    uint64_t dirOff = 0;
    switch (Le16(oh.data())) {
    case 0x10b: // PE32
        countOff = 92;
        dirOff = 96;
        break;
    case 0x20b: // PE32+
        countOff = 108;
        dirOff = 112;
        break;
    default:
        return TParse::Malformed;
    }
    if (optSize < dirOff)
        return TParse::Malformed;
    const uint64_t dirCount = Le32(oh.data() + countOff);
    // The count is capped at 16 only for this bound, so a huge count cannot overflow the product.
    if (dirOff + std::min<uint64_t>(dirCount, 16) * 8 > optSize)
        return TParse::Malformed;
    const uint64_t sectionsEnd = opt + optSize + sections * 40;
    if (sectionsEnd > size)
        return TParse::Malformed;
    // The certificate table is data-directory entry 4.
    if (dirCount < 5) // no certificate-table entry at all
        return TParse::NotSigned;

    const uint8_t* entry = oh.data() + dirOff + 4 * 8;
    // CheckSum is at optional-header offset 64 for both PE32 and PE32+.
    Layout.ChecksumOff = opt + 64;
    Layout.CertDirOff = opt + dirOff + 4 * 8;
    // For this entry the value is a file offset, not an RVA.
    Layout.CertOff = Le32(entry);
    Layout.CertSize = Le32(entry + 4);
    if (Layout.CertOff == 0 && Layout.CertSize == 0)
        return TParse::NotSigned;
    // The table must follow the headers and end the file: data appended after it would be
    // covered by no digest.
    if (Layout.CertSize < 8 || Layout.CertOff < sectionsEnd ||
        Layout.CertOff + Layout.CertSize != size)
        return TParse::Malformed;
    if (Layout.CertSize > kMaxCertTable)
        return TParse::TooLarge;
    return TParse::Ok;
}

// The Authenticode digest: every byte before the certificate table except the checksum and the
// certificate table's directory entry.
bool HashImage(TSource& Src, const TPeLayout& Layout, const EVP_MD* Md,
               std::vector<uint8_t>& Digest) {
    TMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), Md, nullptr) != 1)
        return false;
    // The three ranges are in order and non-overlapping. dirCount ≥ 5 gives dirOff + 40 ≤ optSize,
    // so CertDirOff + 8 ≤ opt + optSize ≤ sectionsEnd ≤ CertOff, and ChecksumOff + 4 = opt + 68 ≤
    // CertDirOff.
    const std::array<std::pair<uint64_t, uint64_t>, 3> ranges{{
        {0, Layout.ChecksumOff},
        {Layout.ChecksumOff + 4, Layout.CertDirOff},
        {Layout.CertDirOff + 8, Layout.CertOff},
    }};
    std::vector<uint8_t> buf(64 * 1024);
    for (const auto& [from, to] : ranges) {
        for (uint64_t pos = from; pos < to;) {
            // Chunks of at most 64 KiB; the last chunk is just what remains of the range.
            const size_t n = size_t(std::min<uint64_t>(buf.size(), to - pos));
            if (!Src.Read(pos, buf.data(), n) || EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1)
                return false;
            pos += n;
        }
    }
    Digest.resize(size_t(EVP_MD_get_size(Md)));
    unsigned int len = 0;
    // Fails unless the length written matches the size the digest declares.
    return EVP_DigestFinal_ex(ctx.get(), Digest.data(), &len) == 1 && len == Digest.size();
}

} // namespace kelvo::codesign
