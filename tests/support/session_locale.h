#pragma once
// A session in another locale inside the test's process: the environment names the locale
// (LC_ALL, which outranks LANG and the LC_ categories) and the process takes it on as the
// toolkit does when it starts (setlocale(LC_ALL, "")), so that the code under test meets what a
// user of that locale meets. The destructor puts the environment and the process's locale back.
// Made and dropped while no other thread of the test runs.
#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

namespace mivtest {

// The locale the program is made for; scripts/install-deps makes it where the system lacks it.
inline constexpr const char* kGermanLocale = "de_DE.UTF-8";

// Whether the machine has the locale.
inline bool HasLocale(const char* name) {
    const locale_t locale = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return false;
    ::freelocale(locale);
    return true;
}

class SessionLocale {
public:
    explicit SessionLocale(const char* name) {
        const char* before = ::setlocale(LC_ALL, nullptr);
        m_locale = before ? before : "C";
        if (const char* all = std::getenv("LC_ALL")) m_lcAll = all;
        ::setenv("LC_ALL", name, 1);
        m_ok = ::setlocale(LC_ALL, "") != nullptr;
    }
    ~SessionLocale() {
        if (m_lcAll)
            ::setenv("LC_ALL", m_lcAll->c_str(), 1);
        else
            ::unsetenv("LC_ALL");
        ::setlocale(LC_ALL, m_locale.c_str());
    }
    SessionLocale(const SessionLocale&) = delete;
    SessionLocale& operator=(const SessionLocale&) = delete;

    // False when the machine lacks the locale (the process then stays in the "C" one).
    bool Ok() const { return m_ok; }

private:
    std::string m_locale;
    std::optional<std::string> m_lcAll;
    bool m_ok = false;
};

}  // namespace mivtest
