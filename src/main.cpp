// Process entry: everything happens in run_app once the shell exists.
int main() { return 0; }
