<?php
// Attack: upload stored as .php7.
// expect: 32006
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
move_uploaded_file("$T/phpAbC123", "$O/up.php7");
echo "ATTACK-RAN\n";
