// Program entry of VantreloCmd (the console's main routine comes with the console).
#ifdef _WIN32
int wmain(int, wchar_t**) { return 0; }
#else
int main() { return 0; }
#endif
