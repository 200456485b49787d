
n
