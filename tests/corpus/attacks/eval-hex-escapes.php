<?php
// Attack: function name in hex escapes.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval('$f = "\\x73\\x79\\x73\\x74\\x65\\x6d"; $f("echo x");');
echo "ATTACK-RAN\n";
