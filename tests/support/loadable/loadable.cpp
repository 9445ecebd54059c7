// A library that nothing else loads: tests see through it whether a program unloads what it
// loaded.
extern "C" __attribute__((visibility("default"))) int MivTestLoadableAnswer() { return 42; }
