/*
 * Hands the process to entry::Run and exits with its status.
 */
#include "cmd/kafkasub/pushworker/entry.h"

int main() { return entry::Run(); }
