int a;
char *b = "x
y";
c d
e
