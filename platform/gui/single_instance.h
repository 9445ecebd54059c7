#pragma once
#include <functional>
#include <memory>
#include <string>

// One running copy of a program per user. The first copy holds a named mutex (which ends with
// the process, also when it crashes) and listens on a socket in the user's private folder; a
// later copy finds the mutex held, asks the first copy over the socket to come to the front,
// and is told to end.
namespace pf::gui {

class SingleInstance {
public:
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this is the only copy: from then on, a later copy's request runs onActivate on
    // the main thread. False when another copy runs; it has been asked to come to the front.
    // When the lock cannot be had at all (its folder is refused), the copy runs.
    bool Acquire(const std::string& name, std::function<void()> onActivate);
    // Gives the instance up now (as the destructor does), for a program that ends without it:
    // a copy started next runs.
    void Release();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace pf::gui
