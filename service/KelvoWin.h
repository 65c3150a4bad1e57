// Windows helpers shared by the platform layer: text conversion, the system's messages, and the
// security descriptor that gives the current user, and nobody else, access to what we create.
#pragma once
#ifdef _WIN32

#include <string>

#include <windows.h>

namespace kelvo::win {

std::wstring Wide(const std::string& Text);
std::string Narrow(const std::wstring& Text);
// The system's message for an error code, without the trailing line break.
std::string ErrorText(DWORD Code);
// The current user's SID as text ("S-1-5-21-..."); empty when it cannot be had.
std::wstring UserSidText();

// Security attributes whose owner is the current user and whose protected access list allows
// only that user (full access, inherited by files and folders inside when Container is true).
class TOwnerOnly {
  public:
    explicit TOwnerOnly(bool Container);
    ~TOwnerOnly();
    TOwnerOnly(const TOwnerOnly&) = delete;
    TOwnerOnly& operator=(const TOwnerOnly&) = delete;
    // Null when the descriptor could not be built: callers then refuse to create anything.
    SECURITY_ATTRIBUTES* Attributes() { return FDescriptor ? &FAttributes : nullptr; }
    PSECURITY_DESCRIPTOR Descriptor() const { return FDescriptor; }

  private:
    PSECURITY_DESCRIPTOR FDescriptor = nullptr;
    SECURITY_ATTRIBUTES FAttributes{};
};

} // namespace kelvo::win

#endif
