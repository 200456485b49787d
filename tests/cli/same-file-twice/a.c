/* x recurs after two blank lines, while y appears only once. */
x y


x
