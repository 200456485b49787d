/*
 * Defines a shared counter, initially zero, and a function that increments it.
 */
#include <stdio.h>
int count;
void bump(void) { count++; }
