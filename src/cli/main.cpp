// Process entry: placeholder until the entry point lands.
int main() { return 0; }
