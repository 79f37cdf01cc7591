<?php
// Attack: upload stored as .PhTmL.
// expect: 32006
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
move_uploaded_file("$T/phpAbC123", "$O/up.PhTmL");
echo "ATTACK-RAN\n";
