/* A flash library with the two entry points the wizard looks up; it does nothing. */
void* open_iso(void) { return 0; }
void* lasterr(void) { return 0; }
