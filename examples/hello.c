#include <stdio.h>
#define GREETING "hello, world"

/* Print a greeting a given number of times. */
static void greet(int times)
{
    for (int i = 0; i < times; i++)
        printf("%s\n", GREETING);
}

int main(void)
{
    greet(3);
    return 0;
}
