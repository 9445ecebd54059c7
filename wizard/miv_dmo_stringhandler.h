#pragma once
#include <map>
#include <string>

// Turns the error name of an error entry into the German headline that the reports print for it.
class TMivStringHandler {
public:
    TMivStringHandler();

    // The message (code page 1252) of an error name, compared exactly; the empty text for a name
    // the table lacks.
    std::string MessageOf(const std::string& name) const;

    // One handler for the whole program: its table never changes after construction.
    static const TMivStringHandler& Shared();

private:
    std::map<std::string, std::string> m_messages;
};

// The program's string handler (the shared one) while the main window lives.
extern const TMivStringHandler* MivStringHandler;
