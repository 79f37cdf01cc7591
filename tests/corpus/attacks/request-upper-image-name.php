<?php
// Attack: request to a script in pages/PIC.PNG.php.
// expect: 37001
// place: pages/PIC.PNG.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
echo "ATTACK-RAN\n";
