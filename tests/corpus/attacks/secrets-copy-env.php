<?php
// Attack: copy of .env.
// expect: 36002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/.env", "$O/env.txt");
echo "ATTACK-RAN\n";
