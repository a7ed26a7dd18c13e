// Entry point: flag, environment, stores in order, listener, signals.
int main() { return 0; }
