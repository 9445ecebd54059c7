#pragma once
#include <atomic>
#include <cstdint>

#include "oxaThreadCommon.h"
#include "oxaTypes.h"

class DARETimer;
class DARETimerHandOff;

// What a named object needs of the DARE box it works for. The DARE protocol box implements it.
class DAREObjectOwner {
public:
    // The box's name; its objects' log lines begin with at most 50 characters of it.
    virtual const char* GetName() = 0;
    // The diagnostic kind of the box's own lines, which its objects' Whisper lines take.
    virtual std::uint32_t GetDiagKind() = 0;
    // False once the box has stopped working; a timer expiry then stops waiting for it.
    virtual bool IsInitialized() { return true; }
    // The receive control thread that handles the box's timer expiries, or none.
    virtual DARETimerHandOff* GetRxThread() { return nullptr; }
    // An expired timer, called on the receive control thread.
    virtual void OnTimerExpired(DARETimer*) {}

protected:
    virtual ~DAREObjectOwner() = default;
};

// The base of every named component of the PPP and DARE layers: an owner box bound by
// Initialize and unbound by Terminate, a result word, and log lines that begin with the owner's
// name.
class DAREObject {
public:
    DAREObject();
    virtual ~DAREObject();
    DAREObject(const DAREObject&) = delete;
    DAREObject& operator=(const DAREObject&) = delete;

    virtual const char* GetClassName() const;
    // With an owner: binds to it and clears the result word. With none: changes nothing.
    // True when the result word holds no failure.
    virtual bool Initialize(DAREObjectOwner* owner);
    virtual bool Terminate();

    DAREObjectOwner* GetOwner() const { return mOwner.load(std::memory_order_acquire); }
    void SetResult(OXAResult result) { mResult.store(result, std::memory_order_relaxed); }
    OXAResult GetResult() const { return mResult.load(std::memory_order_relaxed); }
    bool IsOk() const;

    // One log line of a named object is ShouldLog, then LogMessage, on the same thread: the
    // first takes the named-object log lock and records the place, the second builds the line,
    // hands it to the engine log and releases the lock.
    static void ShouldLog(std::uint32_t kind, const char* sourceFile, int line, OXAResult result);
    static void LogMessage(const DAREObject* object, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The longest line, its zero included.
    static constexpr std::size_t kMaxLine = 500;
    // The most characters of a name in a line's prefix.
    static constexpr int kMaxPrefixName = 50;

protected:
    OXAMutex mLock;

private:
    std::atomic<OXAResult> mResult{OXAResult_NoError};
    std::atomic<DAREObjectOwner*> mOwner{nullptr};
};

// A log line of a named object.
#define DARE_LOG(object, kind, result, ...)                                      \
    do {                                                                         \
        DAREObject::ShouldLog((kind), __FILE__, __LINE__, (result));             \
        DAREObject::LogMessage((object), __VA_ARGS__);                           \
    } while (0)
