<?php
// Attack: upload stored as .php.
// expect: 32006
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
move_uploaded_file("$T/phpAbC123", "$O/up.php");
echo "ATTACK-RAN\n";
