<?php
// Attack: upload stored as .htaccess.
// expect: 32007
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
move_uploaded_file("$T/phpAbC123", "$O/.htaccess");
echo "ATTACK-RAN\n";
