// A Boolean shared between the window and its worker threads: the window's alive flag and the
// download's cancel flag. Whoever holds a reference keeps it alive, so a worker that outlives
// the window still reads a valid flag.
#pragma once

#include <atomic>
#include <memory>

namespace kelvo {

class IFlag {
  public:
    virtual ~IFlag() = default;
    virtual bool GetValue() const = 0;
    virtual void SetValue(bool AValue) = 0;
};

// Written on the window's thread, read on any thread. No other data is published through it,
// so an atomic Boolean is all it needs: no lock, no notification.
class TFlag final : public IFlag {
  public:
    explicit TFlag(bool AValue) : FValue(AValue) {}
    bool GetValue() const override { return FValue.load(); }
    void SetValue(bool AValue) override { FValue.store(AValue); }

  private:
    std::atomic<bool> FValue;
};

using IFlagRef = std::shared_ptr<IFlag>;

inline IFlagRef NewFlag(bool AValue) {
    return std::make_shared<TFlag>(AValue);
}

} // namespace kelvo
